/*
 * Trains models from small sets of labelled texts and checks the outcome: repeatable bytes, the
 * layout of labels and weight tables, when no model is made, and which words count as known.
 * Trained models are then passed to predict_native() to see that they answer their own questions,
 * or to write_native_model() to compare them as text. The last test covers the step before
 * training, where prompt examples become rows.
 */
#include "native/training.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "native/features.hpp"
#include "native/prediction.hpp"
#include "util/hash.hpp"

namespace zelph {
namespace {

// The pinned digest below is taken from the model trained on these ten rows, so an edit here calls
// for a new digest. Labels first appear out of byte order, which gives the sorting check something
// to prove.
std::vector<TrainingRow> sample_rows() {
  return {
      {"show orders of <code> in <date>", "orders_by_customer"},
      {"orders for customer <code>", "orders_by_customer"},
      {"list the orders of <code>", "orders_by_customer"},
      {"what is the stock of <text>", "stock_level"},
      {"how many <text> are in stock", "stock_level"},
      {"stock level for <text>", "stock_level"},
      {"tell me a joke", "UNSUPPORTED"},
      {"what is the weather", "UNSUPPORTED"},
      {"revenue in <date>", "revenue"},
      {"total revenue for <date>", "revenue"},
  };
}

TEST(NativeTraining, VisitingOrderFollowsThePinnedVectors) {
  std::vector<size_t> order = {0, 1, 2, 3};
  next_visit_order(order, 0);
  // The vector is permuted in place, so the second call starts from this result and not from 0, 1,
  // 2, 3; its expected order holds only in this sequence.
  EXPECT_EQ(order, (std::vector<size_t>{2, 0, 3, 1}));
  next_visit_order(order, 1);
  EXPECT_EQ(order, (std::vector<size_t>{2, 1, 3, 0}));
}

// The same rows give the same bytes; this digest is pinned so that a build
// with another compiler (or flags that contract or reorder float steps)
// fails here instead of silently training other weights.
TEST(NativeTraining, SameRowsGiveTheSameBytesOnEveryBuild) {
  auto a = train_native_model(sample_rows());
  auto b = train_native_model(sample_rows());
  ASSERT_TRUE(a && b);
  // Training stamps the current time, which can differ between the two runs and would change the
  // digest, so both stamps are cleared before writing.
  a->trained_at_ms = b->trained_at_ms = 0;
  const std::string text = write_native_model(*a);
  EXPECT_EQ(text, write_native_model(*b));
  EXPECT_EQ(stable_hash_str(text), 0xfe8f39be9b4bbac2ull) << text;
}

TEST(NativeTraining, ModelFieldsAndInvariants) {
  const std::vector<TrainingRow> rows = sample_rows();
  auto m = train_native_model(rows);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->labels, (std::vector<std::string>{"UNSUPPORTED", "orders_by_customer", "revenue", "stock_level"}));
  ASSERT_EQ(m->weights.size(), m->labels.size());
  for (const WeightTable& t : m->weights) {
    EXPECT_FALSE(t.empty());
    for (size_t i = 0; i < t.size(); ++i) {
      // Trained ids stay below 65536, although the JSON reader also takes larger ones.
      EXPECT_LT(t[i].first, 65536u);
      if (i > 0) {
        // Strictly ascending order also rules out an id listed twice in one table.
        EXPECT_LT(t[i - 1].first, t[i].first);
      }
      EXPECT_TRUE(std::isfinite(t[i].second));
      // Weights of 0.0001 or less in size must be absent from the table, not stored as near-zero
      // entries.
      EXPECT_GT(std::fabs(t[i].second), 0.0001f);
    }
  }
  EXPECT_EQ(m->trained_on, rows.size());
  EXPECT_FALSE(m->holdout_accuracy);
  EXPECT_FALSE(m->recommended_threshold);
  EXPECT_GT(m->trained_at_ms, 0);
  // Known words come from every row except the UNSUPPORTED ones.
  EXPECT_TRUE(std::is_sorted(m->known_words.begin(), m->known_words.end()));
  EXPECT_TRUE(std::binary_search(m->known_words.begin(), m->known_words.end(), unigram_feature_id("orders")));
  // "joke" stands only in an UNSUPPORTED row. A word such as "what" would prove nothing, since a
  // stock_level row has it too.
  EXPECT_FALSE(std::binary_search(m->known_words.begin(), m->known_words.end(), unigram_feature_id("joke")));
  // The model answers its own training questions.
  for (const TrainingRow& r : rows) {
    auto p = predict_native(*m, r.text, m->labels);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->option, r.label) << r.text;
  }
}

TEST(NativeTraining, TooFewDistinctRowsOrLabelsGiveNoModel) {
  EXPECT_FALSE(train_native_model({}));
  EXPECT_FALSE(train_native_model({{"a", "X"}}));
  // Twenty copies count as one distinct row, so repetition cannot make up for missing variety.
  EXPECT_FALSE(train_native_model(std::vector<TrainingRow>(20, TrainingRow{"same", "X"})));
  EXPECT_FALSE(train_native_model({{"a", "X"}, {"b", "X"}, {"c", "X"}}));

  auto m = train_native_model({{"a", "X"}, {"a", "X"}, {"b", "Y"}});
  ASSERT_TRUE(m);
  // Repeats are dropped only when judging whether there is enough to train on: two distinct rows
  // here, yet trained_on counts all three.
  EXPECT_EQ(m->trained_on, 3u);
  EXPECT_EQ(m->labels, (std::vector<std::string>{"X", "Y"}));
  // One text under two labels is two rows.
  EXPECT_TRUE(train_native_model({{"a", "X"}, {"a", "Y"}}));
}

TEST(NativeTraining, LabelsSortByBytes) {
  auto m = train_native_model({{"one", "b"}, {"two", "B"}, {"three", "a"}});
  ASSERT_TRUE(m);
  // "B" is byte 0x42, before "a" at 0x61 and "b" at 0x62; an order that ignores case would put "a"
  // first.
  EXPECT_EQ(m->labels, (std::vector<std::string>{"B", "a", "b"}));
}

TEST(NativeTraining, UnsupportedRowsAddNoKnownWords) {
  auto m = train_native_model({{"tell me a joke", "UNSUPPORTED"}, {"book flight", "book"}});
  ASSERT_TRUE(m);
  std::vector<uint32_t> expected = {unigram_feature_id("book"), unigram_feature_id("flight")};
  // Ids do not follow the alphabet, so the expected list is sorted by id to match known_words.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(m->known_words, expected);
}

// A rare label is weighted up to 3 and a common one down to 0.5: with one
// row of 100, the rare row still wins its own question.
TEST(NativeTraining, RareLabelStillLearnt) {
  std::vector<TrainingRow> rows;
  for (int i = 0; i < 99; ++i) rows.push_back({"common question " + std::to_string(i), "common"});
  rows.push_back({"rare thing", "rare"});
  auto m = train_native_model(rows);
  ASSERT_TRUE(m);
  auto p = predict_native(*m, "rare thing", m->labels);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->option, "rare");
}

TEST(SkillTrainingRows, OneRowPerExampleSortedByPromptThenExample) {
  std::map<std::string, Prompt> prompts;
  prompts["billing"].meta.examples = {"why was i charged 42 dollars?", "Refund please"};
  prompts["about"].meta.examples = {"who are you"};
  // Indexing the map creates a prompt without examples, which must add no row.
  prompts["empty"];
  const std::vector<TrainingRow> rows = skill_training_rows(prompts);
  // Example texts are normalised on the way: lower case, 42 replaced by <num>, the question mark
  // dropped.
  EXPECT_EQ(rows, (std::vector<TrainingRow>{{"who are you", "about"},
                                            {"refund please", "billing"},
                                            {"why was i charged <num> dollars", "billing"}}));
  EXPECT_TRUE(skill_training_rows({}).empty());
}

}  // namespace
}  // namespace zelph
