// The response cache through the whole gateway, when requests differ only in
// their system (or developer) message or in a tool's description: each names
// whom the question is about, so an answer written under one never answers a
// request under another, exactly or semantically, however close the
// questions are. Nor does a question about other data, as people write it,
// take another's answer.
#include <gtest/gtest.h>

#include <string>

#include "server/admin_fixture.hpp"

namespace zelph::test {
namespace {

// Every text embeds to the same vector: any two questions are as close as
// can be, and only the scope can keep their answers apart.
const std::string kEmbedding =
    R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.1,0.2,0.3]}],"model":"e1"})";

std::string chat_answer(const std::string& text) {
  json::object message{{"role", "assistant"}, {"content", text}};
  json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  json::object body{{"id", "c1"},
                    {"object", "chat.completion"},
                    {"model", "m1"},
                    {"choices", json::array{choice}},
                    {"usage", json::object{{"prompt_tokens", 20}, {"completion_tokens", 10}}}};
  return json::serialize(body);
}

class SemanticCacheScopeTest : public AdminEndpointsTest {
 protected:
  void SetUp() override {
    start("cache:\n  enabled: true\n  min_confidence: 0\n  semantic: {embedding_model: emb, threshold: 0.9}\n", nullptr, {},
          "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
          "  - {name: emb, provider: p, model: e1, tier: fast, kind: embedding, context_window: 512}\n");
  }
  // The answer to `question` under an instruction message of `role`, asked
  // by the client of `key`, and the cache information the answer carries.
  std::pair<std::string, json::value> ask(const std::string& role, const std::string& instructions,
                                          const std::string& question, const std::string& key) {
    json::object body{{"messages", json::array{json::object{{"role", role}, {"content", instructions}},
                                               json::object{{"role", "user"}, {"content", question}}}}};
    test::HttpReply r = post("/v1/chat/completions", json::serialize(body),
                             {{"content-type", "application/json"}, {"authorization", "Bearer " + key}});
    json::value v = ok_json(r);
    if (!v.is_object()) return {};
    return {std::string(v.at("choices").at(0).at("message").at("content").as_string()), v.at("zelphgw").at("cache")};
  }
};

TEST_F(SemanticCacheScopeTest, AnAnswerNeverCrossesToAnotherSystemMessage) {
  const std::string jane = "You assist Jane Victim, IBAN DE89 3704 0044 0532 0130 00.";
  const std::string john = "You assist John Doe, IBAN GB29 NWBK 6016 1331 9268 19.";
  const std::string question = "What is my account balance?";

  fake_.push(CannedResponse::json(200, kEmbedding));
  fake_.push(CannedResponse::json(200, chat_answer("Jane, DE89 3704 0044 0532 0130 00 holds 17 EUR.")));
  auto [answer, cache] = ask("system", jane, question, "key-a");
  EXPECT_EQ(answer, "Jane, DE89 3704 0044 0532 0130 00 holds 17 EUR.");
  EXPECT_EQ(cache, nullptr);

  // The same question under John's own instructions, as a system or a
  // developer message: answered by the model, not with Jane's answer.
  struct Case {
    const char* role;
    const char* answer;
  } cases[] = {{"system", "John, GB29 holds 6 EUR."}, {"developer", "John, GB29 holds 7 EUR."}};
  for (const Case& c : cases) {
    fake_.push(CannedResponse::json(200, kEmbedding));
    fake_.push(CannedResponse::json(200, chat_answer(c.answer)));
    std::tie(answer, cache) = ask(c.role, john + (c.role == std::string("developer") ? " Be brief." : ""), question,
                                  "key-c");
    EXPECT_EQ(answer, c.answer) << c.role;
    EXPECT_EQ(cache, nullptr) << c.role;
  }
  EXPECT_EQ(fake_.request_count(), 6u);

  // Under Jane's own message a reworded question is a semantic hit, and the
  // model is not asked.
  fake_.push(CannedResponse::json(200, kEmbedding));
  std::tie(answer, cache) = ask("system", jane, "What's my account balance, please?", "key-a");
  EXPECT_EQ(answer, "Jane, DE89 3704 0044 0532 0130 00 holds 17 EUR.");
  ASSERT_TRUE(cache.is_object()) << cache;
  EXPECT_EQ(cache.at("kind"), "semantic");
  EXPECT_EQ(cache.at("similarity").to_number<double>(), 1.0);
  // And so is one under John's developer message, with John's answer.
  fake_.push(CannedResponse::json(200, kEmbedding));
  std::tie(answer, cache) = ask("developer", john + " Be brief.", "Balance of my account?", "key-c");
  EXPECT_EQ(answer, "John, GB29 holds 7 EUR.");
  EXPECT_TRUE(cache.is_object() && cache.at("kind") == "semantic") << cache;
  EXPECT_EQ(fake_.request_count(), 8u);  // two embeddings, no model call
}

// An embedding that stands for one question: `tilt` moves it a little off
// the others, still far above the threshold.
std::string embedding(double tilt) {
  json::object item{{"object", "embedding"}, {"index", 0}, {"embedding", json::array{0.1, 0.2, 0.3 + tilt}}};
  return json::serialize(json::object{{"object", "list"}, {"data", json::array{item}}, {"model", "e1"}});
}

// Questions about other dates or other names embed almost alike; only a
// question about the same values takes a stored answer.
TEST_F(SemanticCacheScopeTest, AHitNeedsTheSameDatesAndNames) {
  const std::string instructions = "You answer questions about our shop's orders.";
  struct Step {
    const char* question;
    double tilt;
    const char* model_answer;  // null: served from the cache
    const char* served;
  };
  const Step steps[] = {
      {"How many orders were placed on 2024-05-02?", 0.01, "41 orders on 2024-05-02.", "41 orders on 2024-05-02."},
      // The nearest entry is the one above; its date is another.
      {"How many orders were placed on 2024-05-03?", 0.0, "17 orders on 2024-05-03.", "17 orders on 2024-05-03."},
      // Now the nearest is the 2024-05-03 entry, but only the first one is
      // about this date.
      {"Number of orders placed on 2024-05-02?", 0.0, nullptr, "41 orders on 2024-05-02."},
      {"How many orders did ACME place last week?", 0.0, "ACME placed 9 orders.", "ACME placed 9 orders."},
      {"How many orders did Globex place last week?", 0.0, "Globex placed 3 orders.", "Globex placed 3 orders."},
      {"Last week, how many orders did Globex place?", 0.0, nullptr, "Globex placed 3 orders."},
  };
  size_t upstream_calls = 0;
  for (const Step& s : steps) {
    fake_.push(CannedResponse::json(200, embedding(s.tilt)));
    ++upstream_calls;
    if (s.model_answer) {
      fake_.push(CannedResponse::json(200, chat_answer(s.model_answer)));
      ++upstream_calls;
    }
    auto [answer, cache] = ask("system", instructions, s.question, "key-a");
    EXPECT_EQ(answer, s.served) << s.question;
    if (s.model_answer) {
      EXPECT_EQ(cache, nullptr) << s.question;
    } else {
      EXPECT_TRUE(cache.is_object() && cache.at("kind") == "semantic") << s.question << ": " << cache;
    }
    EXPECT_EQ(fake_.request_count(), upstream_calls) << s.question;
  }
}

// The model reads a tool's description as it reads a system message: two
// requests with the same messages whose one tool is described for two
// account holders share neither an exact nor a semantic entry.
TEST_F(SemanticCacheScopeTest, AnAnswerNeverCrossesToAnotherToolDescription) {
  auto ask_with_tool = [&](const std::string& description, const std::string& question) {
    json::object function{{"name", "lookup"},
                          {"description", description},
                          {"parameters", json::object{{"type", "object"}}}};
    json::object body{{"messages", json::array{json::object{{"role", "user"}, {"content", question}}}},
                      {"tools", json::array{json::object{{"type", "function"}, {"function", function}}}}};
    json::value v = ok_json(post("/v1/chat/completions", json::serialize(body)));
    if (!v.is_object()) return std::pair<std::string, json::value>{};
    return std::pair<std::string, json::value>{
        std::string(v.at("choices").at(0).at("message").at("content").as_string()), v.at("zelphgw").at("cache")};
  };
  const std::string jane = "Account holder: Jane Victim, IBAN DE89 3704";
  const std::string john = "Account holder: John Other, IBAN FR76 3000";
  const std::string max = "Account holder: Max Third, IBAN IT60 X054";
  const std::string question = "What is my account balance?";
  const std::string reworded = "What's my account balance, please?";

  fake_.push(CannedResponse::json(200, kEmbedding));
  fake_.push(CannedResponse::json(200, chat_answer("Jane Victim, DE89 3704 holds 17 EUR.")));
  EXPECT_EQ(ask_with_tool(jane, question).first, "Jane Victim, DE89 3704 holds 17 EUR.");

  // A close question under John's description (semantic), and the very same
  // messages under Max's (exact): each is answered by the model.
  struct Case {
    const std::string& description;
    const std::string& question;
    const char* answer;
  } cases[] = {{john, reworded, "John Other, FR76 3000 holds 6 EUR."}, {max, question, "Max Third holds 9 EUR."}};
  for (const Case& c : cases) {
    fake_.push(CannedResponse::json(200, kEmbedding));
    fake_.push(CannedResponse::json(200, chat_answer(c.answer)));
    auto [answer, cache] = ask_with_tool(c.description, c.question);
    EXPECT_EQ(answer, c.answer) << c.description;
    EXPECT_EQ(cache, nullptr) << c.description;
  }
  EXPECT_EQ(fake_.request_count(), 6u);

  // Under Jane's own description both lookups still answer without the model.
  auto [answer, cache] = ask_with_tool(jane, question);
  EXPECT_EQ(answer, "Jane Victim, DE89 3704 holds 17 EUR.");
  EXPECT_TRUE(cache.is_object() && cache.at("kind") == "exact") << cache;
  fake_.push(CannedResponse::json(200, kEmbedding));
  std::tie(answer, cache) = ask_with_tool(jane, reworded);
  EXPECT_EQ(answer, "Jane Victim, DE89 3704 holds 17 EUR.");
  EXPECT_TRUE(cache.is_object() && cache.at("kind") == "semantic") << cache;
  EXPECT_EQ(fake_.request_count(), 7u);  // one embedding, no model call
}

// An embedding that cannot tell any two questions apart and a low
// threshold: only the values the questions hold keep their answers apart.
class SemanticCacheValuesTest : public SemanticCacheScopeTest {
 protected:
  void SetUp() override {
    start("cache:\n  enabled: true\n  min_confidence: 0\n  semantic: {embedding_model: emb, threshold: 0.5}\n", nullptr,
          {},
          "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
          "  - {name: emb, provider: p, model: e1, tier: fast, kind: embedding, context_window: 512}\n");
  }
};

TEST_F(SemanticCacheValuesTest, AQuestionAboutOtherDataIsAnsweredByTheModel) {
  struct Pair {
    const char* first;
    const char* other;     // about other data: never the first one's answer
    const char* reworded;  // the first one's data, said otherwise: its answer
  };
  const Pair pairs[] = {
      {"What is on May 2nd?", "What is on May 3rd?", "what's on may the second"},
      {"Bookings for the second of may", "Bookings for the third of may", "bookings for 2nd of May"},
      {"opening hours monday", "opening hours tuesday", "Opening hours on Monday, please"},
      {"what is the weather today", "what is the weather tomorrow", "Weather for Today?"},
      {"balance of jane@example.com", "balance of john@example.com", "Balance for JANE@Example.com"},
      {"Jane Roe account balance", "John Doe account balance", "What is the account balance of Jane Roe?"},
      {"order four two one one", "order four two one two", "status of order four-two-one-one"},
      // No data at all: a paraphrase meets its question.
      {"What is my account balance?", "What is my account balance?", "What's my account balance, please?"},
  };
  size_t upstream = 0;
  int row = 0;
  for (const Pair& p : pairs) {
    // Each pair under its own instructions, so that pairs never meet.
    const std::string instructions = "You answer questions of kind " + std::to_string(++row) + ".";
    const std::string first_answer = std::string("Answer to: ") + p.first;
    fake_.push(CannedResponse::json(200, kEmbedding));
    fake_.push(CannedResponse::json(200, chat_answer(first_answer)));
    upstream += 2;
    auto [answer, cache] = ask("system", instructions, p.first, "key-a");
    EXPECT_EQ(answer, first_answer) << p.first;
    EXPECT_EQ(cache, nullptr) << p.first;

    // The same question again is an exact hit; the other question asks the
    // model unless it is the same question.
    const bool same = std::string(p.other) == p.first;
    const std::string other_answer = same ? first_answer : std::string("Answer to: ") + p.other;
    if (!same) {
      fake_.push(CannedResponse::json(200, kEmbedding));
      fake_.push(CannedResponse::json(200, chat_answer(other_answer)));
      upstream += 2;
    }
    std::tie(answer, cache) = ask("system", instructions, p.other, "key-a");
    EXPECT_EQ(answer, other_answer) << p.other;
    if (same) {
      EXPECT_TRUE(cache.is_object() && cache.at("kind") == "exact") << p.other << ": " << cache;
    } else {
      EXPECT_EQ(cache, nullptr) << p.other << " took the answer of " << p.first;
    }

    fake_.push(CannedResponse::json(200, kEmbedding));
    ++upstream;
    std::tie(answer, cache) = ask("system", instructions, p.reworded, "key-a");
    EXPECT_EQ(answer, first_answer) << p.reworded;
    EXPECT_TRUE(cache.is_object() && cache.at("kind") == "semantic") << p.reworded << ": " << cache;
    EXPECT_EQ(fake_.request_count(), upstream) << p.first;
  }
}

}  // namespace
}  // namespace zelph::test
