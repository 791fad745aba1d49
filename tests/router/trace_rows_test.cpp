/*
 * Calls the Router's recording methods on a real store and checks the rows they leave there. Each
 * test first makes a Router from YAML on a manual clock, records through it, and then calls
 * rows(), which flushes the store and reads it through a separate read-only connection. rows() and
 * shape() both use router_, so a Router must exist before either is called. Where several rows
 * share a time, the tests pass a case number as the latency and use it to match each row to its
 * case.
 */
#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>

#include "learn/shapes.hpp"
#include "learn/trace_support.hpp"
#include "router/router.hpp"
#include "store/store_reader.hpp"
#include "support/process.hpp"
#include "util/hash.hpp"

namespace zelph {
namespace {

using namespace std::chrono_literals;

// The last 123 milliseconds make a stored time that was rounded to whole seconds fail the
// comparisons.
constexpr int64_t kWallMs = 1'700'000'000'123;

// A Router over a real store in a temporary directory, on a manual clock, and
// the rows it has written so far as the readers see them.
class TraceRowsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override {
    // The future is taken before the Router is released, since trace_store can no longer be
    // reached afterwards. It stays invalid when no Router or no store was made, and then there is
    // nothing to wait for. The directory is removed only after this wait, so that the writer is
    // not still using files in it.
    std::shared_future<void> exited;
    if (router_ && router_->trace_store) exited = router_->trace_store->writer_exited();
    router_.reset();
    if (exited.valid()) {
      EXPECT_EQ(exited.wait_for(60s), std::future_status::ready);
    }
    std::filesystem::remove_all(dir_);
  }

  // store_yaml is appended after the model list and so must be a top-level block of its own. An
  // empty string gives a Router without a store.
  Router& make(const std::string& store_yaml, PromptSet prompts = {}) {
    std::string text =
        "providers:\n  p:\n    kind: openai\n"
        "models:\n  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n" +
        store_yaml;
    auto c = parse_config(text);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    auto r = Router::create(std::move(c).value(), std::move(prompts), {}, ioc_.get_executor(), {&clock_});
    EXPECT_TRUE(r.ok());
    router_ = std::move(r).value();
    return *router_;
  }
  // The options go inside the braces of the store mapping, directly after the path, so a caller's
  // text has to begin with a comma, as in ", redact_questions: true".
  Router& make_with_store(const std::string& options = "") {
    return make("store: {path: '" + db() + "'" + options + "}\n");
  }

  std::string db() const { return dir_ + "/traces.db"; }

  std::vector<TraceRow> rows() {
    // Rows recorded so far must reach the database before the separate connection looks for them,
    // hence the flush before the open.
    router_->trace_store->flush();
    auto conn = open_store_readonly(db());
    EXPECT_TRUE(conn.ok());
    auto r = query_traces(*conn, 0, -1);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().chain_text());
    // A failed query has already been reported above. Returning no rows lets the caller's size
    // check fail normally instead of taking a value out of an error.
    return r.ok() ? std::move(r).value() : std::vector<TraceRow>{};
  }

  // The expected shape is computed with the Router's own vocabulary. These tests therefore check
  // which text was shaped and not what a shape looks like.
  std::string shape(std::string_view question) const {
    return shape_of(question, scan_slots(question, router_->route_memory.vocab()));
  }

  // Members are destroyed in reverse order, so the Router goes before the clock and the io_context
  // whose pointer and executor it was given. Keep router_ below both.
  boost::asio::io_context ioc_;
  ManualClock clock_{kWallMs};
  std::string dir_;
  std::shared_ptr<Router> router_;
};

// n counts pieces, not bytes: 500 copies of the two-byte "é" are 500 characters in 1000 bytes.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

ToolCall call(std::string id, std::string name, std::string args) {
  return {std::move(id), std::move(name), std::move(args)};
}

// A user id whose hash has a zero as its first hexadecimal digit, so that
// the leading zeros of user_hash show.
std::string user_with_small_hash() {
  // Shifting by 60 leaves the top four of 64 bits, which are the first of 16 hexadecimal digits.
  // About one id in sixteen can be expected to have zero there, so the loop without an upper limit
  // ends after a few tries.
  for (int i = 0;; ++i) {
    std::string id = "user-" + std::to_string(i);
    if (stable_hash_str(id) >> 60 == 0) return id;
  }
}

// A conversation in the middle of the agent loop: the question, the model's
// tool call and the tool's result as the last message.
RouteRequest agent_loop_request() {
  RouteRequest req;
  // The assistant's call and the tool message carry the same id, "c1". A served row reports it as
  // result_for because the tool message comes last.
  req.messages = {{"system", "be brief", {}, std::nullopt},
                  ChatMessage::user("What is the weather in Paris?"),
                  {"assistant", "", {call("c1", "weather", R"({"city":"Paris"})")}, std::nullopt},
                  {"tool", R"({"temp":21})", {}, "c1"}};
  req.user = user_with_small_hash();
  return req;
}

TEST_F(TraceRowsTest, ServedRowFromAResult) {
  Router& router = make_with_store();
  RouteResult result;
  result.served_by = "fast-1";
  result.cache = CacheInfo{true, "semantic", 0.97, 5};
  result.decision.signals.intent = Intent::MultiHop;
  result.decision.target_tier = Tier::Balanced;
  result.decision.signals.phase = Phase::AfterToolResult;
  result.tool_calls = {call("call_a", "lookup", R"({"q":"x"})"), call("call_b", "other", "{}")};
  // Tokens, cost, confidence and latency all have different values here, so a number stored in the
  // wrong column is noticed.
  result.usage = {12, 34, 0.5};
  result.confidence.score = 0.75;
  const RouteRequest req = agent_loop_request();
  router.record_served_trace("complete", req, &result, std::nullopt, 42);

  auto got = rows();
  ASSERT_EQ(got.size(), 1u);
  const TraceRow& row = got[0];
  EXPECT_EQ(row.id.size(), 32u);
  EXPECT_EQ(row.ts_ms, kWallMs);
  EXPECT_EQ(row.surface, "complete");
  EXPECT_EQ(row.scope, request_scope(req));
  // Sixteen digits and the terminating zero need 17 bytes. The cast gives %llx the exact type it
  // expects, since uint64_t may be unsigned long on some platforms.
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(stable_hash_str(*req.user)));
  EXPECT_EQ(row.user_hash, std::string(hash));
  EXPECT_EQ(hash[0], '0');
  EXPECT_EQ(row.question, "What is the weather in Paris?");  // the user message, not the tool result
  EXPECT_EQ(row.shape, shape("What is the weather in Paris?"));
  EXPECT_EQ(row.served_by, "cache:semantic");  // never the label of the model that first answered
  EXPECT_EQ(row.intent, "multi_hop");
  EXPECT_EQ(row.tier, "balanced");
  EXPECT_EQ(row.phase, "aftertoolresult");
  EXPECT_EQ(row.tool, "lookup");  // only the first call
  EXPECT_EQ(row.call_id, "call_a");
  EXPECT_EQ(row.tool_args, R"({"q":"x"})");  // learnable arguments are kept
  EXPECT_EQ(row.result_for, "c1");
  // False is a stored value here, because the request ends with a tool result. For requests that
  // do not end with one, the tests below expect no value at all.
  EXPECT_EQ(row.result_error, false);
  EXPECT_EQ(row.outcome, "ok");
  EXPECT_EQ(row.latency_ms, 42u);
  EXPECT_EQ(row.input_tokens, 12u);
  EXPECT_EQ(row.output_tokens, 34u);
  EXPECT_DOUBLE_EQ(row.cost_usd, 0.5);
  EXPECT_DOUBLE_EQ(row.confidence, 0.75);
  EXPECT_EQ(row.error, std::nullopt);
}

// Outcome overrides, phase names and the served-by label; each case is told
// apart by its latency.
TEST_F(TraceRowsTest, ServedRowOutcomePhaseAndServedBy) {
  struct Case {
    bool clarification, abstained;
    Phase phase;
    std::optional<std::string> cache_kind;
    std::string outcome, phase_name, served_by;
  };
  // The last case sets both flags and expects "abstained" to win over "clarification". The third
  // shows that a cache hit replaces the served_by label with "cache:" and the kind.
  const std::vector<Case> cases = {
      {false, false, Phase::Plain, std::nullopt, "ok", "plain", "rule:greet"},
      {true, false, Phase::ToolSelect, std::nullopt, "clarification", "toolselect", "rule:greet"},
      {false, true, Phase::AfterToolResult, "exact", "abstained", "aftertoolresult", "cache:exact"},
      {true, true, Phase::Plain, std::nullopt, "abstained", "plain", "rule:greet"},
  };
  Router& router = make_with_store();
  RouteRequest req;
  req.messages = {ChatMessage::user("hi")};
  for (size_t i = 0; i < cases.size(); ++i) {
    RouteResult result;
    result.served_by = "rule:greet";
    result.clarification = cases[i].clarification;
    result.abstained = cases[i].abstained;
    result.decision.signals.phase = cases[i].phase;
    if (cases[i].cache_kind) result.cache = CacheInfo{true, *cases[i].cache_kind, std::nullopt, 0};
    router.record_served_trace("stream", req, &result, std::nullopt, i);
  }
  auto got = rows();
  ASSERT_EQ(got.size(), cases.size());
  std::set<std::string> ids;
  for (const TraceRow& row : got) {
    // The latency is used as an index on the next line, so a value out of range has to end the
    // test here.
    ASSERT_LT(row.latency_ms, cases.size());
    const Case& c = cases[row.latency_ms];
    EXPECT_EQ(row.outcome, c.outcome) << row.latency_ms;
    EXPECT_EQ(row.phase, c.phase_name) << row.latency_ms;
    EXPECT_EQ(row.served_by, c.served_by) << row.latency_ms;
    EXPECT_EQ(row.surface, "stream");
    EXPECT_EQ(row.user_hash, std::nullopt);  // the request names no user
    EXPECT_EQ(row.tool, std::nullopt);
    EXPECT_EQ(row.call_id, std::nullopt);
    EXPECT_EQ(row.result_for, std::nullopt);
    EXPECT_EQ(row.result_error, std::nullopt);
    ids.insert(row.id);
  }
  EXPECT_EQ(ids.size(), cases.size());  // same millisecond, different ids
}

// An error instead of a result, with texts at and just past their limits,
// counted in characters (each "é" is two bytes).
TEST_F(TraceRowsTest, ServedRowFromAnErrorAndTheCuts) {
  Router& router = make_with_store();
  // These 2000 characters take 4000 bytes, so a limit counted in bytes would cut this text
  // although it is exactly at the limit.
  const std::string q2000 = repeat("\xC3\xA9", 2000);
  const std::string q2001 = repeat("\xC3\xA9", 2001);
  RouteRequest at_limit;
  at_limit.messages = {ChatMessage::user(q2000)};
  RouteRequest past_limit;
  // An assistant message follows the question, which must still be found although it is not the
  // last message.
  past_limit.messages = {ChatMessage::user(q2001), {"assistant", "ok", {}, std::nullopt}};
  // Only tool results, and a tool result that is not the last message.
  RouteRequest no_question;
  // A message with a tool call id counts as a tool result even under the role "user", so this
  // request has no question. The assistant message after it also keeps result_for and result_error
  // empty.
  no_question.messages = {{"user", "{}", {}, "c9"}, {"assistant", "done", {}, std::nullopt}};
  no_question.user = "";

  router.record_served_trace("complete", at_limit, nullptr, repeat("\xC3\xA9", 500), 0);
  router.record_served_trace("complete", past_limit, nullptr, repeat("\xC3\xA9", 501), 1);
  router.record_served_trace("complete", no_question, nullptr, "upstream refused", 2);

  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  for (const TraceRow& row : got) {
    EXPECT_EQ(row.outcome, "error");
    EXPECT_EQ(row.served_by, "");
    EXPECT_EQ(row.intent, "");
    EXPECT_EQ(row.tier, "");
    EXPECT_EQ(row.phase, "");
    EXPECT_EQ(row.tool, std::nullopt);
    EXPECT_EQ(row.tool_args, std::nullopt);
    EXPECT_EQ(row.call_id, std::nullopt);
    EXPECT_EQ(row.input_tokens + row.output_tokens, 0u);
    EXPECT_EQ(row.cost_usd, 0.0);
    EXPECT_EQ(row.confidence, 0.0);
    switch (row.latency_ms) {
      case 0:
        EXPECT_EQ(row.question, q2000);
        EXPECT_EQ(row.error, repeat("\xC3\xA9", 500));
        break;
      case 1:
        // The dots are added to the 2000 characters that are kept, so the stored text is 2003
        // characters long and passes the limit itself. The error text works the same way: 501
        // characters become 500 and the dots.
        EXPECT_EQ(row.question, q2000 + "...");
        EXPECT_EQ(row.shape, shape(q2001));  // the shape is of the whole question
        EXPECT_EQ(row.error, repeat("\xC3\xA9", 500) + "...");
        break;
      default:
        EXPECT_EQ(row.question, "");  // empty text, not NULL
        EXPECT_EQ(row.shape, shape(""));
        EXPECT_EQ(row.result_for, std::nullopt);
        EXPECT_EQ(row.result_error, std::nullopt);
        ASSERT_TRUE(row.user_hash);  // an empty user id is hashed like any other
        EXPECT_EQ(row.user_hash->size(), 16u);
        EXPECT_EQ(row.error, "upstream refused");
    }
  }
}

// In a shadow row, tool holds the shadow's answer and tool_args the decision that was acted on.
// The outcome compares the two texts exactly: a different capital letter is a disagreement, and
// two empty texts agree.
TEST_F(TraceRowsTest, ShadowRowsCompareDecisionsByteForByte) {
  struct Case {
    std::string shadow, acted, outcome;
  };
  const std::vector<Case> cases = {
      {"lookup", "lookup", "agree"},
      {"Lookup", "lookup", "disagree"},
      {"", "", "agree"},
      {"lookup", "NO_TOOL", "disagree"},
  };
  Router& router = make_with_store();
  const RouteRequest req = agent_loop_request();
  for (size_t i = 0; i < cases.size(); ++i) {
    router.record_shadow_trace(req, "tool", cases[i].shadow, 0.25, cases[i].acted, i);
  }
  auto got = rows();
  ASSERT_EQ(got.size(), cases.size());
  for (const TraceRow& row : got) {
    ASSERT_LT(row.latency_ms, cases.size());
    const Case& c = cases[row.latency_ms];
    EXPECT_EQ(row.outcome, c.outcome) << row.latency_ms;
    EXPECT_EQ(row.tool, c.shadow);  // present also when empty
    EXPECT_EQ(row.tool_args, c.acted);
    EXPECT_EQ(row.surface, "shadow:tool");
    EXPECT_EQ(row.served_by, "shadow");
    EXPECT_EQ(row.question, "What is the weather in Paris?");
    EXPECT_DOUBLE_EQ(row.confidence, 0.25);
    // The request does name a user and does end with a tool result, but shadow rows record
    // neither.
    EXPECT_EQ(row.user_hash, std::nullopt);
    EXPECT_EQ(row.result_for, std::nullopt);
    EXPECT_EQ(row.result_error, std::nullopt);
    EXPECT_EQ(row.phase, "");
  }
}

TEST_F(TraceRowsTest, LabelRowsKeepOnlyTheShapeOfTheQuestion) {
  Router& router = make_with_store();
  router.record_label_trace(agent_loop_request(), "tool", "NO_TOOL");
  // A time below zero is stored as 0. This row is written second but comes first in the results,
  // which are ordered by time.
  clock_.set_wall_ms(-5);  // before 1970
  router.record_text_label("plan", "list open orders", "UNSUPPORTED");

  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  const TraceRow& pre_epoch = got[0];  // ordered by time
  const TraceRow& tool = got[1];
  EXPECT_EQ(tool.ts_ms, kWallMs);
  EXPECT_EQ(tool.surface, "label:tool");
  EXPECT_EQ(tool.tool, "NO_TOOL");
  EXPECT_EQ(tool.shape, shape("What is the weather in Paris?"));
  EXPECT_EQ(tool.user_hash, std::nullopt);  // the request names a user
  EXPECT_EQ(tool.result_for, std::nullopt);  // and ends with a tool result
  EXPECT_EQ(pre_epoch.ts_ms, 0);
  EXPECT_EQ(pre_epoch.surface, "label:plan");
  EXPECT_EQ(pre_epoch.tool, "UNSUPPORTED");
  EXPECT_EQ(pre_epoch.shape, shape("list open orders"));
  for (const TraceRow& row : got) {
    EXPECT_EQ(row.question, std::nullopt);
    EXPECT_EQ(row.served_by, "label");
    EXPECT_EQ(row.outcome, "label");
    EXPECT_EQ(row.tool_args, std::nullopt);
    EXPECT_EQ(row.call_id, std::nullopt);
    EXPECT_EQ(row.latency_ms, 0u);
    EXPECT_EQ(row.confidence, 0.0);
  }
}

TEST_F(TraceRowsTest, RedactedQuestionsKeepTheirShape) {
  Router& router = make_with_store(", redact_questions: true");
  const RouteRequest req = agent_loop_request();
  // Without redaction the served and the shadow row would hold the question; a label row has none
  // in either case. The shape has to be taken from the original text, so it is the same in all
  // three.
  router.record_served_trace("complete", req, nullptr, "boom", 0);
  router.record_shadow_trace(req, "plan", "a", 0.5, "b", 1);
  router.record_label_trace(req, "plan", "a");
  auto got = rows();
  ASSERT_EQ(got.size(), 3u);
  for (const TraceRow& row : got) {
    EXPECT_EQ(row.question, std::nullopt) << row.surface;
    EXPECT_EQ(row.shape, shape("What is the weather in Paris?")) << row.surface;
  }
}

TEST_F(TraceRowsTest, SkillLabelNamesTheFirstOrdinaryPrompt) {
  struct Case {
    std::optional<std::string> prompt;
    std::optional<std::string> label;  // none: no row
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"auto", std::nullopt},
      {", house-style, writer", "writer"},  // an empty piece and an always-on prompt are skipped
      {"ghost, writer", "ghost"},           // a name the prompt set does not know still counts
      {"writer,editor", "writer"},
      {"house-style", std::nullopt},
      {" , ,", std::nullopt},
      {" auto ", "auto"},  // not exactly "auto"
      {"\xC2\xA0" "editor\xE3\x80\x80, writer", "editor"},  // Unicode white space is trimmed
  };
  PromptSet prompts;
  prompts.prompts["writer"] = Prompt{};
  prompts.prompts["editor"] = Prompt{};
  // operator[] creates the prompt and the flag marks it as always on. That flag is why
  // "house-style" alone gives no row, while the unknown name "ghost" does.
  prompts.prompts["house-style"].meta.always = true;
  Router& router = make("store: {path: '" + db() + "'}\n", prompts);
  for (size_t i = 0; i < cases.size(); ++i) {
    // Skill labels carry no latency, so each case gets its own millisecond, and a row's time tells
    // which case wrote it. Case 3, for example, writes at kWallMs + 3.
    clock_.set_wall_ms(kWallMs + static_cast<int64_t>(i));
    RouteRequest req;
    req.messages = {ChatMessage::user("draft a letter")};
    req.prompt = cases[i].prompt;
    router.record_skill_label(req);
  }
  std::map<int64_t, std::vector<TraceRow>> by_case;
  // The vector returned by rows() lives until the loop ends, so its rows can be moved out. The key
  // is computed before push_back moves the row.
  for (TraceRow& row : rows()) by_case[row.ts_ms - kWallMs].push_back(std::move(row));
  for (size_t i = 0; i < cases.size(); ++i) {
    // operator[] adds an empty list for a case that wrote no row, which is what the check for
    // unlabelled cases relies on.
    const auto& written = by_case[static_cast<int64_t>(i)];
    if (!cases[i].label) {
      EXPECT_TRUE(written.empty()) << i;
      continue;
    }
    ASSERT_EQ(written.size(), 1u) << i;
    EXPECT_EQ(written[0].tool, cases[i].label) << i;
    EXPECT_EQ(written[0].surface, "label:skill") << i;
    EXPECT_EQ(written[0].shape, shape("draft a letter")) << i;
  }
}

TEST_F(TraceRowsTest, WithoutAStoreNothingIsBuilt) {
  Router& router = make("");
  const RouteRequest req = agent_loop_request();
  RouteResult result;
  router.record_served_trace("complete", req, &result, std::nullopt, 1);
  router.record_shadow_trace(req, "tool", "a", 0.5, "b", 1);
  router.record_label_trace(req, "tool", "a");
  router.record_text_label("plan", "q", "a");
  // With a store this prompt would give a label row, as an unknown name counts too. The missing
  // store is thus the only reason why nothing is written.
  RouteRequest skill = req;
  skill.prompt = "writer";
  router.record_skill_label(skill);
  EXPECT_FALSE(router.trace_store);
  EXPECT_FALSE(std::filesystem::exists(db()));
}

}  // namespace
}  // namespace zelph
