/*
 * Checks how a routed request is turned into the request sent to a model: the system text, the
 * conversation, the tools, the output limit and the options passed through. Each test makes a
 * router from a small YAML config and a prompt set, builds a request against it and compares the
 * outcome, mostly from tables of cases. Named prompts land in stable_system, while system
 * messages, grounding, context chunks and the answer-plan instruction are joined in that order
 * into system. Nothing is sent to a provider, so the routers have none.
 */
#include "execution/model_request_builder.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>

#include "config/config.hpp"
#include "router/router.hpp"

namespace zelph {
namespace {

// A literal copy of the instruction the builder appends, compared in full. Rewording it in the
// builder means changing it here too.
constexpr const char* kPlanInstruction =
    "Whenever you call a data tool, also call `zelph_answer_template` in the same turn with a template for the "
    "final answer written for that tool's expected JSON result, using {{field}} placeholders, {{rows|table}} for "
    "arrays of objects and {{rows|count}} for counts. Set needs_analysis to true only when the answer must "
    "interpret the data. Never mention templates or placeholders to the user.";

ChatMessage msg(std::string role, std::string content, std::optional<std::string> tool_call_id = std::nullopt) {
  return ChatMessage{std::move(role), std::move(content), {}, std::move(tool_call_id)};
}

ToolSpec tool(std::string name) { return ToolSpec{std::move(name), "d", boost::json::parse(R"({"type":"object"})")}; }

// The default name is not checked against the two prompts, so a test can name one that does not
// exist and expect the error when a request is built.
PromptSet prompts(std::optional<std::string> default_name = std::nullopt) {
  PromptSet set;
  set.default_name = std::move(default_name);
  set.prompts["analyst"].text = "ANALYST";
  set.prompts["support"].text = "SUPPORT";
  return set;
}

class BuilderTest : public ::testing::Test {
 protected:
  // The extra YAML follows the models section and so must begin with a top-level key such as
  // "routing:". The provider map stays empty because requests are only built.
  std::shared_ptr<Router> make(PromptSet set = {}, const std::string& routing_yaml = "") {
    auto c = parse_config(
        "providers:\n  p:\n    kind: openai\n"
        "models:\n  - {name: m, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
        routing_yaml);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    auto r = Router::create(std::move(c).value(), std::move(set), {}, ioc.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  static RouteRequest ask(std::string question) {
    RouteRequest r;
    r.messages.push_back(ChatMessage::user(std::move(question)));
    return r;
  }
  // For requests that must succeed. A failure is reported and an empty request returned, so the
  // test goes on to its own comparisons; tests that expect an error call build_model_request
  // directly. Note that intent and max_output stand in the opposite order to that function's.
  static ModelRequest build(const Router& router, const RouteRequest& request, Intent intent = Intent::Lookup,
                            uint32_t max_output = 8192) {
    auto built = build_model_request(router, request, max_output, intent);
    EXPECT_TRUE(built.ok()) << (built.ok() ? "" : built.error().message());
    return built.ok() ? std::move(built).value() : ModelRequest{};
  }

  boost::asio::io_context ioc;
};

TEST_F(BuilderTest, PromptNamesBecomeTheStableSystemText) {
  struct Case {
    const char* name;
    std::optional<std::string> default_name;
    std::optional<std::string> prompt;
    std::optional<std::string> stable;
  };
  // A prompt given by the request replaces the default even when it names nothing: " , ," with the
  // default "support" yields no text at all, not SUPPORT. Pieces left empty between commas are
  // skipped, and repeated names are written out each time.
  const Case cases[] = {
      {"no prompt, no default", std::nullopt, std::nullopt, std::nullopt},
      {"default prompt", "support", std::nullopt, "SUPPORT"},
      {"the request's prompt replaces the default", "support", "analyst", "ANALYST"},
      {"blanks and an empty piece", std::nullopt, " analyst , ,support", "ANALYST\n\nSUPPORT"},
      {"order as named, repeats kept", std::nullopt, "support,analyst,support", "SUPPORT\n\nANALYST\n\nSUPPORT"},
      {"Unicode blanks are trimmed too", std::nullopt, "\u00a0analyst\u3000", "ANALYST"},
      {"only separators name nothing", "support", " , ,", std::nullopt},
  };
  for (const Case& c : cases) {
    auto router = make(prompts(c.default_name));
    RouteRequest req = ask("q");
    req.prompt = c.prompt;
    EXPECT_EQ(build(*router, req).stable_system, c.stable) << c.name;
  }
}

TEST_F(BuilderTest, UnknownPromptListsTheKnownNamesInByteOrder) {
  struct Case {
    const char* name;
    PromptSet set;
    std::optional<std::string> prompt;
    std::string message;
  };
  PromptSet odd;
  // operator[] creates the entries with empty text, which is enough because the error message
  // lists only names.
  odd.prompts["b"];
  // Covers two rules at once: the quote must come out escaped in the list, and the capital B
  // (0x42) must sort before the small a (0x61).
  odd.prompts["B\"q"];
  odd.prompts["\xc3\xa9"];  // é sorts after every ASCII name
  odd.prompts["a"];
  // Names are looked up from left to right and the first failure ends the search: in "analyst, x,
  // y" the first is known, x is reported and y is never mentioned. The reported name is trimmed,
  // as " nope " shows.
  const Case cases[] = {
      {"empty set", PromptSet{}, " nope ", "unknown prompt 'nope'; known: []"},
      {"first unknown name wins", prompts(), "analyst, x, y", R"(unknown prompt 'x'; known: ["analyst", "support"])"},
      {"escaped and sorted by bytes", odd, "zz",
       "unknown prompt 'zz'; known: [\"B\\\"q\", \"a\", \"b\", \"\xc3\xa9\"]"},
      {"a missing default prompt", prompts("gone"), std::nullopt,
       R"(unknown prompt 'gone'; known: ["analyst", "support"])"},
      {"names are case-sensitive", prompts(), "Analyst", R"(unknown prompt 'Analyst'; known: ["analyst", "support"])"},
  };
  for (const Case& c : cases) {
    auto router = make(c.set);
    RouteRequest req = ask("q");
    req.prompt = c.prompt;
    auto built = build_model_request(*router, req, 8192, Intent::Lookup);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().message(), c.message) << c.name;
  }
}

TEST_F(BuilderTest, SystemMessagesAndContextFormTheSystemText) {
  auto router = make();
  // Taken from the router's own config, so the test holds whatever the default grounding texts
  // say.
  const std::string strict = router->config.routing.grounding_strict;
  const std::string open = router->config.routing.grounding_open;

  // One chunk without source under lookup: the exact block.
  RouteRequest one = ask("q");
  // The score of 0.9 does not appear in the expected block; only the text and the source are shown
  // to the model, and a chunk without a source is marked "unknown".
  one.context.push_back(Chunk{"Revenue was 5.", 0.9, std::nullopt});
  EXPECT_EQ(build(*router, one).system,
            strict + "\n\n<context>\n<chunk id=\"1\" source=\"unknown\">\nRevenue was 5.\n</chunk>\n</context>");

  // System messages (one in mid-conversation, one empty) come first, in
  // order, and leave the conversation; two chunks are numbered from 1 and
  // written unescaped; code reads the open grounding.
  RouteRequest mixed;
  // Roles are compared by exact case, so "System" stays in the conversation. The empty system
  // message still takes its place in the join: "A", "" and the grounding, each parted by a blank
  // line, give the four newlines expected below.
  mixed.messages = {msg("system", "A"), msg("user", "q1"), msg("assistant", "a1"), msg("system", ""),
                    msg("System", "not a system message"), msg("user", "q2")};
  mixed.context = {Chunk{"x < \"y\"", std::nullopt, "doc.md"}, Chunk{"", std::nullopt, std::nullopt}};
  ModelRequest m = build(*router, mixed, Intent::Code);
  EXPECT_EQ(m.system, "A\n\n\n\n" + open +
                          "\n\n<context>\n<chunk id=\"1\" source=\"doc.md\">\nx < \"y\"\n</chunk>\n"
                          "<chunk id=\"2\" source=\"unknown\">\n\n</chunk>\n</context>");
  // Six messages less the two with role "system" leave q1, a1, the "System" one and q2, in that
  // order.
  ASSERT_EQ(m.messages.size(), 4u);
  EXPECT_EQ(m.messages[0].content, "q1");
  EXPECT_EQ(m.messages[2].role, "System");
  EXPECT_EQ(m.messages[3].content, "q2");

  // Grounding by intent: strict for lookup, extraction and summarization only.
  const struct {
    Intent intent;
    bool strict;
  } by_intent[] = {{Intent::Lookup, true},     {Intent::Extraction, true}, {Intent::Summarization, true},
                   {Intent::Synthesis, false}, {Intent::Reasoning, false}, {Intent::MultiHop, false},
                   {Intent::Code, false},      {Intent::Chitchat, false}};
  for (const auto& c : by_intent) {
    const std::string system = build(*router, one, c.intent).system.value_or("");
    // rfind with position 0 can match only at the very start, so this asks whether the system text
    // begins with the expected grounding.
    EXPECT_EQ(system.rfind(c.strict ? strict : open, 0), 0u) << intent_text(c.intent);
  }

  // Nothing to say: no system text at all; only system messages: no messages.
  EXPECT_EQ(build(*router, ask("q")).system, std::nullopt);
  // An empty message list is not an error; the system texts alone make a valid request.
  RouteRequest only_system;
  only_system.messages = {msg("system", "A"), msg("system", "B")};
  ModelRequest s = build(*router, only_system);
  EXPECT_EQ(s.system, "A\n\nB");
  EXPECT_TRUE(s.messages.empty());
}

TEST_F(BuilderTest, AnswerPlanToolIsOfferedOnlyWhenATurnMayCallTools) {
  auto on = make({}, "routing:\n  speculative_answer: {enabled: true}\n");
  auto off = make();
  struct Case {
    const char* name;
    bool enabled;
    std::vector<ToolSpec> tools;
    std::vector<ChatMessage> messages;
    bool offered;
  };
  const std::vector<ChatMessage> tool_result = {msg("user", "q"), msg("tool", "{}", "call_1")};
  // What decides is the last message as the client sent it, before system messages are taken out.
  // After a tool result the model is to answer, so no plan is offered, but a system message after
  // that result makes the offer return.
  const Case cases[] = {
      {"tools offered", true, {tool("lookup")}, {msg("user", "q")}, true},
      {"no messages at all", true, {tool("lookup")}, {}, true},
      {"even beside a client tool of the same name", true, {tool("zelph_answer_template")}, {msg("user", "q")}, true},
      {"last message a tool result", true, {tool("lookup")}, tool_result, false},
      {"a trailing system message counts as last", true, {tool("lookup")},
       {msg("tool", "{}", "call_1"), msg("system", "S")}, true},
      {"no tools", true, {}, {msg("user", "q")}, false},
      {"speculative answers off", false, {tool("lookup")}, {msg("user", "q")}, false},
  };
  for (const Case& c : cases) {
    RouteRequest req;
    req.tools = c.tools;
    req.messages = c.messages;
    ModelRequest m = build(c.enabled ? *on : *off, req);
    // Stops the test on a wrong count, since the loop below indexes m.tools by the client's tools.
    // Those come first and unchanged, and the plan tool is added at the end even when a client
    // tool has the same name.
    ASSERT_EQ(m.tools.size(), c.tools.size() + (c.offered ? 1 : 0)) << c.name;
    for (size_t i = 0; i < c.tools.size(); ++i) EXPECT_EQ(m.tools[i], c.tools[i]) << c.name;
    if (c.offered) {
      EXPECT_EQ(m.tools.back(), answer_plan_tool(on->config.routing.speculative_answer)) << c.name;
      const std::string system = m.system.value_or("");
      // Compares only the tail of the system text, because the instruction must be its last part
      // whatever comes before it.
      EXPECT_EQ(system.substr(system.size() - std::string(kPlanInstruction).size()), kPlanInstruction) << c.name;
    } else {
      EXPECT_EQ(m.system.value_or("").find("Whenever you call"), std::string::npos) << c.name;
    }
  }

  // With no system message and no chunks the instruction is the whole text;
  // it follows the context block otherwise.
  RouteRequest plain = ask("q");
  plain.tools = {tool("lookup")};
  EXPECT_EQ(build(*on, plain).system, kPlanInstruction);
  plain.context = {Chunk{"t", std::nullopt, "s"}};
  EXPECT_EQ(build(*on, plain, Intent::Synthesis).system,
            on->config.routing.grounding_open +
                "\n\n<context>\n<chunk id=\"1\" source=\"s\">\nt\n</chunk>\n</context>\n\n" + kPlanInstruction);
}

// Compares the serialized text and not the JSON values: equality of boost::json objects ignores
// key order, so only the text shows a change in it.
TEST_F(BuilderTest, AnswerPlanToolSchemaKeepsItsKeyOrder) {
  SpeculativeAnswer settings;
  // A name other than the default shows that the tool is named from the settings.
  settings.tool_name = "plan_it";
  ToolSpec t = answer_plan_tool(settings);
  EXPECT_EQ(t.name, "plan_it");
  EXPECT_EQ(t.description,
            "Plan the final answer before the data arrives. Call this in the same turn as any data tool call.");
  EXPECT_EQ(boost::json::serialize(t.parameters),
            R"({"type":"object","properties":{"template":{"type":"string","description":"Markdown for the final )"
            R"(answer with placeholders for fields of the data tool's JSON result: {{field}}, {{a.b.0}}, )"
            R"({{rows|table}} for an array of objects, {{rows|count}}, {{_raw}} for the raw result."},)"
            R"("needs_analysis":{"type":"boolean","description":"true only if answering requires interpreting the )"
            R"(data (trends, causes, comparisons, recommendations) rather than presenting it."}},)"
            R"("required":["template","needs_analysis"]})");
}

TEST_F(BuilderTest, OutputLimitIsTheSmallerOfModelAndRequest) {
  auto router = make({}, "routing:\n  default_max_tokens: 2048\n");
  struct Case {
    uint32_t max_output;
    std::optional<uint32_t> requested;
    uint32_t expected;
  };
  // A request without a limit takes the configured 2048 first, and the model's maximum then caps
  // it: min(8192, 2048) is 2048, min(1000, 2048) is 1000. A request asking for 100000 is cut to
  // 8192 without an error.
  const Case cases[] = {{8192, 100000, 8192}, {8192, 500, 500}, {8192, std::nullopt, 2048}, {1000, std::nullopt, 1000}};
  for (const Case& c : cases) {
    RouteRequest req = ask("q");
    req.max_tokens = c.requested;
    EXPECT_EQ(build(*router, req, Intent::Lookup, c.max_output).max_tokens, c.expected)
        << c.max_output << " / " << (c.requested ? std::to_string(*c.requested) : "none");
  }
}

TEST_F(BuilderTest, RequestOptionsAreCopiedAsTheyAre) {
  auto router = make();
  RouteRequest req = ask("q");
  req.messages.push_back(ChatMessage{"assistant", "", {ToolCall{"call_1", "f", "{}"}}, std::nullopt});
  req.messages.push_back(msg("tool", "result", "call_1"));
  req.tools = {tool("f")};
  req.tool_choice = "required";
  // 0.25 is exact in binary floating point, so the plain equality check below is sound.
  req.temperature = 0.25f;
  req.effort = "high";
  req.response_format = boost::json::parse(R"({"type":"json_object"})");
  ModelRequest m = build(*router, req);
  // The lists can be equal as a whole because the request has no system message to take out; the
  // assistant's call and the id on its result must survive as well.
  EXPECT_EQ(m.messages, req.messages);
  // Speculative answers are not switched on for this router, so no plan tool joins the client's
  // own.
  EXPECT_EQ(m.tools, req.tools);
  EXPECT_EQ(m.tool_choice, "required");
  EXPECT_EQ(m.temperature, 0.25f);
  EXPECT_EQ(m.effort, "high");
  EXPECT_EQ(m.response_format, req.response_format);

  ModelRequest bare = build(*router, ask("q"));
  // Options the client left out must stay unset, not be filled with a default, so that the model
  // request carries only what was asked for.
  EXPECT_FALSE(bare.tool_choice || bare.temperature || bare.effort || bare.response_format);
}

}  // namespace
}  // namespace zelph
