// The learning loop end to end: a gateway without learned routes answers
// tool questions through a model into its store, the `mine --apply` binary
// learns from that store, and a gateway started on it answers the same shape
// from a learned route without calling the model. Also the command's own
// output rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "execution/route.hpp"
#include "execution/route_fixture.hpp"
#include "util/os_error.hpp"

namespace zelph::test {
namespace {

constexpr const char* kArgsParis = R"({"city":"Paris","days":3})";

RouteRequest weather(const std::string& question) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user(question));
  r.tools = {ToolSpec{"get_weather", "", nullptr}};
  return r;
}

ScriptedReply calls(std::string id, std::string args) {
  Completion c;
  c.tool_calls.push_back(ToolCall{std::move(id), "get_weather", std::move(args)});
  c.input_tokens = 10;
  c.output_tokens = 5;
  c.stop = StopReason::ToolUse;
  return ScriptedReply{{}, std::move(c)};
}

class MineLoopTest : public RouteFixture {
 protected:
  std::string config_text(bool learning) {
    return std::string(kModels) + kRouting + "  learned_routes: {enabled: " + (learning ? "true" : "false") +
           ", min_observations: 1}\n" + store_section();
  }
  std::shared_ptr<Router> gateway(bool learning) {
    auto c = parse_config(config_text(learning));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  ProcessResult mine(const std::vector<std::string>& args) {
    std::string path = dir_ + "/zelphgw.yaml";
    write_file(path, config_text(true));
    std::vector<std::string> all = {"-c", path, "mine"};
    all.insert(all.end(), args.begin(), args.end());
    return run_zelphgw(all);
  }
};

TEST_F(MineLoopTest, MinedRoutesAnswerTheNextGatewayWithoutAModel) {
  {
    auto router = gateway(false);
    struct Turn {
      const char* question;
      const char* args;
    };
    int n = 0;
    for (const Turn& t : {Turn{"Weather in Paris for 3 days", kArgsParis},
                          Turn{"Weather in Rome for 4 days", R"({"city":"Rome","days":4})"}}) {
      std::string id = "call_" + std::to_string(++n);
      provider->push("m-fast", calls(id, t.args));
      auto first = run(ioc, route_request(router, weather(t.question)));
      ASSERT_TRUE(first.ok()) << first.error().chain_text();
      ASSERT_EQ(first->tool_calls.size(), 1u);
      EXPECT_EQ(first->served_by, "fast-1");
      // The client runs the tool and sends its result back.
      provider->push("m-fast", ScriptedReply::text("It is sunny."));
      RouteRequest next = weather(t.question);
      next.messages.push_back(ChatMessage{"assistant", "", {first->tool_calls[0]}, std::nullopt});
      next.messages.push_back(ChatMessage{"tool", R"({"temp":21})", {}, id});
      auto second = run(ioc, route_request(router, std::move(next)));
      ASSERT_TRUE(second.ok()) << second.error().chain_text();
    }
    EXPECT_EQ(router->route_memory.len(), 0u);  // learning was off while serving
    router->trace_store->close();
  }

  ProcessResult dry = mine({});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("- Routes learned from logs this run: 2\n"), std::string::npos) << dry.out;
  EXPECT_NE(dry.out.find("| fast-1 | 4 | no |"), std::string::npos) << dry.out;

  const std::string report = dir_ + "/report.json";
  ProcessResult applied = mine({"--apply", "--json", "--report", report});
  ASSERT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(applied.out, "report written to " + report + ": 0.0% model-free over 4 traces\n");
  auto json = read_text_file(report);
  ASSERT_TRUE(json.ok());
  EXPECT_NE(json->find("\"learned_from_logs\": 2,"), std::string::npos);
  EXPECT_EQ(json->back(), '}');  // no line feed after the object

  const size_t calls_before = provider->calls();
  auto router = gateway(true);
  auto answer = run(ioc, route_request(router, weather("Weather in Madrid for 6 days")));
  ASSERT_TRUE(answer.ok()) << answer.error().chain_text();
  EXPECT_EQ(answer->served_by, "learned-route");
  ASSERT_EQ(answer->tool_calls.size(), 1u);
  EXPECT_EQ(answer->tool_calls[0].arguments, R"({"city":"Madrid","days":"6"})");
  EXPECT_EQ(provider->calls(), calls_before);
  router->trace_store->close();
}

TEST_F(MineLoopTest, CommandOutputs) {
  // Without a store: the error, nothing on standard output, status 1.
  const std::string bare = (dir_ = make_temp_dir()) + "/bare.yaml";
  write_file(bare, kModels);
  ProcessResult none = run_zelphgw({"-c", bare, "mine"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: no `store` configured: nothing to mine\n");

  // JSON on standard output ends with one line feed; the export line comes
  // first on standard error and its file is empty without shadow traces.
  const std::string rows = dir_ + "/rows.jsonl";
  write_file(rows, "stale");
  ProcessResult json = mine({"--json", "--export-decisions", rows});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.err, "wrote 0 decision training rows to " + rows + "\n");
  EXPECT_EQ(json.out.substr(0, 2), "{\n");
  EXPECT_EQ(json.out.substr(json.out.size() - 2), "}\n");
  EXPECT_EQ(*read_text_file(rows), "");

  // The markdown report is followed by an empty line.
  ProcessResult md = mine({});
  ASSERT_EQ(md.status, 0) << md.err;
  EXPECT_EQ(md.out.substr(0, 35), "# zelphgw miner report (last 24 h)\n");
  EXPECT_EQ(md.out.substr(md.out.size() - 2), "\n\n");

  // A failing export stops the command before the report; so does a report
  // path in a missing directory.
  ProcessResult bad_export = mine({"--export-decisions", dir_ + "/missing/rows.jsonl"});
  EXPECT_EQ(bad_export.status, 1);
  EXPECT_EQ(bad_export.out, "");
  EXPECT_EQ(bad_export.err, "Error: No such file or directory (os error 2)\n");
  ProcessResult bad_report = mine({"--report", dir_ + "/missing/report.md"});
  EXPECT_EQ(bad_report.status, 1);
  EXPECT_EQ(bad_report.err, "Error: No such file or directory (os error 2)\n");

  // Under --apply a persist that fails is reported after the report, and
  // the command fails.
  const std::string path = dir_ + "/persist.yaml";
  std::string text = config_text(true);
  text.replace(text.find("min_observations: 1}"), 20,
               "min_observations: 1, persist_path: '" + dir_ + "/missing/routes.json'}");
  write_file(path, text);
  ProcessOptions warn;
  warn.env["ZELPHGW_LOG"] = "warn";
  ProcessResult persist = run_zelphgw({"-c", path, "mine", "--apply"}, warn);
  EXPECT_EQ(persist.status, 1);
  EXPECT_NE(persist.out.find("# zelphgw miner report"), std::string::npos);
  EXPECT_NE(persist.out.find("could not persist learned routes"), std::string::npos) << persist.out;
  EXPECT_GT(persist.out.find("could not persist learned routes"), persist.out.find("## Tuning"));
  EXPECT_EQ(persist.err, "Error: could not persist learned routes\n");
}

}  // namespace
}  // namespace zelph::test
