// The `ask` command through the real binary against the fake upstream.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "store/store_reader.hpp"
#include "support/fake_upstream.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

// Each test gets its own folder, configuration, trace store and fake upstream. The configuration
// has a single model, so every request goes to "small" and a failed call has no other candidate to
// fall back on.
class AskBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    config_ = dir_ + "/zelphgw.yaml";
    // The prices are per million tokens, which the cost checks below rely on. The upstream's
    // address is known only at run time, so the file is written for each test.
    test::write_file(config_,
                     "providers:\n  p: {kind: openai, base_url: '" + fake_.base_url() + "/v1', api_key_env: ASK_TEST_KEY}\n"
                     "models:\n"
                     "  - {name: small, provider: p, model: m1, tier: fast, context_window: 8000, "
                     "cost: {input: 1, output: 2}}\n"
                     "routing:\n  confidence: {on_ambiguous: ignore}\n  weak_retrieval: {action: ignore}\n"
                     "store: {path: '" + dir_ + "/traces.db'}\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  test::ProcessResult ask(std::vector<std::string> args) {
    // The global option and the subcommand go in front, so a test passes only what follows `ask`.
    args.insert(args.begin(), {"--config", config_, "ask"});
    test::ProcessOptions options;
    options.env["ZELPHGW_LOG"] = "error";  // log lines share standard output
    options.env["ASK_TEST_KEY"] = "sk-test";
    return test::run_zelphgw(args, options);
  }
  // Reads the traces the command left behind. The store is opened anew on each call, after the
  // process has ended, so it shows what was really written to disk.
  std::vector<TraceRow> rows() {
    auto conn = open_store_readonly(dir_ + "/traces.db");
    EXPECT_TRUE(conn.ok());
    auto r = query_traces(*conn, 0, -1);
    EXPECT_TRUE(r.ok());
    return r.ok() ? std::move(r).value() : std::vector<TraceRow>{};
  }

  test::FakeUpstream fake_;
  std::string dir_;
  std::string config_;
};

TEST_F(AskBinaryTest, APlainAnswerAndItsStatusLine) {
  fake_.push(test::CannedResponse::json(
      200, R"({"id":"x","object":"chat.completion","model":"m1","choices":[{"index":0,"message":{"role":"assistant",)"
           R"("content":"The Seine flows through Paris."},"finish_reason":"stop"}],)"
           R"("usage":{"prompt_tokens":1000,"completion_tokens":500}})"));
  auto r = ask({"Which river flows through Paris in 2024?"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The Seine flows through Paris.\n");
  // The cost is 1000 * 1 + 500 * 2 = 2000 millionths of a dollar, printed with five decimals as
  // 0.00200. The status line goes to standard error, so standard output holds the answer alone.
  EXPECT_EQ(r.err, "\n[zelphgw] model=small tier=fast cost=$0.00200 attempts=1\n");
  auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].surface, "complete");
  EXPECT_EQ(written[0].input_tokens, 1000);
}

TEST_F(AskBinaryTest, AStreamedAnswerWithItsToolCallAndTokens) {
  // The tool call's arguments arrive in two pieces, {"q": and 1}, and must be joined before they
  // are printed. The usage comes in a chunk with no choices, so a reader that skips such chunks
  // would lose the token counts.
  fake_.push(test::CannedResponse::sse({
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"The Seine"},"finish_reason":null}]})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":"{\"q\":"}}]},"finish_reason":null}]})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
      R"({"id":"c","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
      "[DONE]"}));
  auto r = ask({"Which river flows through Paris in 2024?", "--stream"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "The Seine\n");
  EXPECT_EQ(r.err,
            "[zelphgw] streaming from small (m1)\n"
            "\n[tool call lookup] {\"q\":1}"
            "\n[zelphgw] tokens in=7 out=3\n");
  auto written = rows();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].surface, "stream");
  EXPECT_EQ(written[0].outcome, "ok");
  EXPECT_EQ(written[0].input_tokens, 7);
  // 7 input and 3 output tokens come to 13 millionths of a dollar.
  EXPECT_DOUBLE_EQ(written[0].cost_usd, (7 * 1.0 + 3 * 2.0) / 1e6);
}

TEST_F(AskBinaryTest, FailuresEndWithStatusOne) {
  fake_.set_default(test::CannedResponse::json(400, R"({"error":{"message":"bad"}})"));
  auto r = ask({"Which river flows through Paris in 2024?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The match stops after the status code, leaving the rest of the upstream's message free to
  // vary.
  EXPECT_NE(r.err.find("Error: all candidates failed: [Attempt { model: \"small\", outcome: Error, detail: "
                       "\"invalid request: 400"),
            std::string::npos)
      << r.err;
  // A failed call is traced too, with its own outcome.
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0].outcome, "error");

  // A context file that cannot be read: the system's text, no file name, no route.
  const size_t before = fake_.request_count();
  r = ask({"Which river flows through Paris in 2024?", "--context", dir_ + "/missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("missing.txt"), std::string::npos) << r.err;
  // The count is compared with the one taken before this run, because the first run already
  // reached the upstream.
  EXPECT_EQ(fake_.request_count(), before);
}

TEST_F(AskBinaryTest, ContextFilesBecomePassagesInOrder) {
  test::write_file(dir_ + "/a.txt", "Paris lies on the Seine.");
  test::write_file(dir_ + "/b.txt", "Rivers of France.");
  // Both files go in one comma-separated argument. No reply is queued, so the test relies on the
  // fake answering by itself with something `ask` accepts.
  auto r = ask({"Which river flows through Paris in 2024?", "--context", dir_ + "/a.txt," + dir_ + "/b.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(fake_.request_count(), 1u);
  const std::string body = fake_.requests()[0].body;
  const size_t a = body.find("Paris lies on the Seine.");
  const size_t b = body.find("Rivers of France.");
  ASSERT_NE(a, std::string::npos) << body;
  ASSERT_NE(b, std::string::npos) << body;
  EXPECT_LT(a, b);
  // The passage sits inside a JSON string of the request body, so the quotes around its source
  // appear there with a backslash before them.
  EXPECT_NE(body.find("source=\\\"" + dir_ + "/a.txt\\\""), std::string::npos) << body;
}

}  // namespace
}  // namespace zelph
