/*
 * Pins down how a NativeModel is shared, stored and reported: a cell that swaps models under live
 * readers, the JSON text of one model and of a file of named models, and a short JSON summary.
 * small_model() is the common value that the tests write to text, compare byte for byte, parse
 * back and compare with ==. The refusal tables go from a faulty text to the start of its error
 * message, so a change in the reader's wording fails here.
 */
#include "native/native_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>


#include "util/json_write.hpp"

namespace zelph {
namespace {

// Picks values that strain the JSON forms: a quote that needs escaping, an id above 65535, a label
// with an empty table, a negative time. holdout_accuracy stays unset so that null gets written,
// and no index is built. Two labels need two tables, or the reader refuses the text.
NativeModel small_model() {
  NativeModel m;
  m.labels = {"a", "b\"q"};
  m.weights = {{{5, 0.5f}, {70000, -0.1f}}, {}};
  m.trained_on = 3;
  m.recommended_threshold = 0.75;
  m.trained_at_ms = -5;
  m.known_words = {1, 2};
  return m;
}

// Readers share the model; a reload replaces it without touching the one a
// reader already holds, and a slot that holds a model never empties.
TEST(NativeModelCell, ReadersShareAModelThatOutlivesItsReplacement) {
  NativeModelCell cell;
  EXPECT_FALSE(cell.present());
  EXPECT_EQ(cell.get(), nullptr);

  // The model goes in without an index, so the one found on `held` below has to come from
  // replace().
  NativeModel first = small_model();
  cell.replace(first);
  std::shared_ptr<const NativeModel> held = cell.get();
  ASSERT_NE(held, nullptr);
  EXPECT_TRUE(held->index);  // installed models are indexed
  // Two reads with no replace() between them give the same object, not two copies.
  EXPECT_EQ(cell.get().get(), held.get());

  NativeModel second;
  second.labels = {"c"};
  second.weights = {{}};
  cell.replace(second);
  EXPECT_EQ(held->labels, (std::vector<std::string>{"a", "b\"q"}));
  EXPECT_EQ(cell.get()->labels, std::vector<std::string>{"c"});
}

TEST(NativeModelJson, WritesCompactWithEveryKeyAndReadsBack) {
  const NativeModel m = small_model();
  const std::string text = write_native_model(m);
  // Feature ids become quoted keys because JSON object keys are strings. The float -0.1f must
  // appear as -0.1, not as the longer digits it would show once widened to double.
  EXPECT_EQ(text,
            R"({"labels":["a","b\"q"],"weights":[{"5":0.5,"70000":-0.1},{}],"trained_on":3,)"
            R"("holdout_accuracy":null,"recommended_threshold":0.75,"trained_at_ms":-5,"known_words":[1,2]})");
  auto back = parse_native_model(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // `m` was never indexed while `back` is, so equality has to leave the index out.
  EXPECT_EQ(*back, m);
  EXPECT_TRUE(back->index);

  // Shortest f32 texts read back to the very same floats.
  NativeModel odd = m;
  // 3.4028235e38f is the largest finite float, so rounding its text upwards could push it out of
  // range on the way back.
  odd.weights[0] = {{1, 0.1f}, {2, 1e-7f}, {3, 3.4028235e38f}, {4, -123.456f}, {5, 1.0f}};
  // The sum is the double 0.30000000000000004; a writer that cut it to 0.3 would fail the
  // comparison below.
  odd.holdout_accuracy = 0.1 + 0.2;
  auto odd_back = parse_native_model(write_native_model(odd));
  ASSERT_TRUE(odd_back.ok()) << odd_back.error().message();
  EXPECT_EQ(*odd_back, odd);
}

TEST(NativeModelJson, ReaderAcceptsTheLooserForms) {
  struct Case {
    std::string text;
    NativeModel expected;
  };
  NativeModel base;
  base.labels = {"x", "y"};
  // Tables are kept in ascending id order: the texts below list "7" before "3", yet must read as
  // 3, then 7.
  base.weights = {{{12, 1.0f}}, {{3, 2.5f}, {7, -1.0f}}};
  base.trained_on = 9;
  base.trained_at_ms = 100;
  NativeModel with_known = base;
  with_known.known_words = {4, 9};
  with_known.holdout_accuracy = 1.0;
  // In array form the position names the field: labels, weights, trained_on, holdout_accuracy,
  // recommended_threshold, trained_at_ms, known_words. With six values known_words stays empty,
  // and null leaves an optional number unset.
  const Case cases[] = {
      // any key order, unknown keys skipped, optional fields absent, integers as weights
      {R"( {"trained_at_ms":100,"extra":{"a":[1,2]},"weights":[{"12":1},{"7":-1,"3":2.5}],"labels":["x","y"],)"
       R"("trained_on":9} )",
       base},
      // a repeated weights key: the later value wins
      {R"({"labels":["x","y"],"weights":[{"12":5,"12":1.0},{"3":2.5,"7":-1}],"trained_on":9,"trained_at_ms":100})",
       base},
      // array form with six and with seven values
      {R"([["x","y"],[{"12":1},{"3":2.5,"7":-1}],9,null,null,100])", base},
      {R"([["x","y"],[{"12":1},{"3":2.5,"7":-1}],9,1,null,100,[4,9]])", with_known},
  };
  for (const Case& c : cases) {
    auto m = parse_native_model(c.text);
    ASSERT_TRUE(m.ok()) << c.text << ": " << m.error().message();
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

TEST(NativeModelJson, ReaderRefusesWithTheReadersMessage) {
  const std::string ok_tail = R"(,"trained_on":1,"trained_at_ms":1})";
  // Wraps `w` as the one table of the one label "a", so the count of tables is right and the
  // refusal must come from the key or weight under test.
  auto with_weights = [&](const std::string& w) { return R"({"labels":["a"],"weights":[)" + w + "]" + ok_tail; };
  struct Case {
    std::string text;
    // Only this prefix is compared. An empty one matches whatever the message says, so such a case
    // checks just that the text is refused, as with key 4294967296, one past the largest 32-bit
    // unsigned id.
    std::string message_start;
  };
  // A repeated top-level field is an error, unlike a repeated weight key, where the later value
  // wins. Five array values stop short of trained_at_ms, the sixth and last required one; an
  // eighth is reported as trailing characters, not as a wrong length.
  const Case cases[] = {
      {"", "EOF while parsing a value"},
      {"   ", "EOF while parsing a value"},
      {R"({"labels":[],"labels":[],"weights":[],"trained_on":1,"trained_at_ms":1})", "duplicate field `labels`"},
      {R"({"labels":[],"trained_on":1,"trained_at_ms":1})", "missing field `weights`"},
      {R"({"labels":[],"weights":[]})", "missing field `trained_on`"},
      {R"({"labels":[],"weights":[],"trained_on":1})", "missing field `trained_at_ms`"},
      {R"([[],[],1,null,null])", "invalid length 5, expected struct NativeModel with 7 elements"},
      {R"([[],[],1,null,null,1,[],7])", "trailing characters"},
      {R"({"labels":[],"weights":[],"trained_on":1,"trained_at_ms":1} x)", "trailing characters"},
      {R"("model")", "invalid type: string \"model\", expected struct NativeModel"},
      {with_weights(R"({" 12":1})"), "invalid value: expected key to be a number in quotes"},
      {with_weights(R"({"x":1})"), "invalid value: expected key to be a number in quotes"},
      {with_weights(R"({"012":1})"), ""},
      {with_weights(R"({"12a":1})"), ""},
      {with_weights(R"({"-1":1})"), ""},
      {with_weights(R"({"4294967296":1})"), ""},
      {with_weights(R"({"1":null})"), "invalid type: null"},
      {with_weights(R"({"1":"2"})"), "invalid type: string"},
      {with_weights(R"({"1":1e39})"), ""},  // beyond the 32-bit range: not finite
      {R"({"labels":[],"weights":[],"trained_on":-1,"trained_at_ms":1})", "invalid value: integer `-1`"},
      {R"({"labels":[],"weights":[],"trained_on":1.5,"trained_at_ms":1})", "invalid type: floating point"},
      {R"({"labels":[],"weights":[],"trained_on":1,"trained_at_ms":1,"known_words":[-1]})", "invalid value"},
      // relations the consumers rely on
      {R"({"labels":["a","b"],"weights":[{}],"trained_on":1,"trained_at_ms":1})",
       "invalid value: 1 weight tables for 2 labels"},
      {R"({"labels":["a"],"weights":[{},{}],"trained_on":1,"trained_at_ms":1})",
       "invalid value: 2 weight tables for 1 labels"},
      {R"({"labels":[],"weights":[],"trained_on":1,"trained_at_ms":1,"known_words":[3,2]})",
       "invalid value: known_words are not strictly ascending"},
      {R"({"labels":[],"weights":[],"trained_on":1,"trained_at_ms":1,"known_words":[2,2]})",
       "invalid value: known_words are not strictly ascending"},
  };
  for (const Case& c : cases) {
    auto m = parse_native_model(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().message().substr(0, c.message_start.size()), c.message_start)
        << c.text << " -> " << m.error().message();
  }
}

TEST(ModelsFileJson, WritesNamesInOrderAndReadsBack) {
  ModelsFile empty;
  empty.exported_at_ms = 7;
  EXPECT_EQ(write_models_file(empty), R"({"format":"zelphgw-models/1","exported_at_ms":7,"models":{}})");

  ModelsFile f;
  f.exported_at_ms = 42;
  // Inserted out of order on purpose: the text must list plan, skill, tool, by name and not by
  // insertion.
  f.models["tool"] = small_model();
  f.models["plan"] = small_model();
  f.models["skill"] = small_model();
  const std::string text = write_models_file(f);
  EXPECT_LT(text.find("\"plan\""), text.find("\"skill\""));
  EXPECT_LT(text.find("\"skill\""), text.find("\"tool\""));
  auto back = read_models_file(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, f);
  for (const auto& [name, m] : back->models) EXPECT_TRUE(m.index) << name;
}

TEST(ModelsFileJson, ReaderRules) {
  const std::string model = write_native_model(small_model());
  struct Case {
    std::string text;
    std::string message_start;  // empty: reads
  };
  // The unclosed text with format 2 reports EOF, so the syntax of the whole text is judged before
  // the format name. A repeated model name is accepted, but the earlier value must still be a
  // valid model: "plan":1 is refused even though a good "plan" follows.
  const Case cases[] = {
      {R"({"format":"zelphgw-models/1","exported_at_ms":1,"models":{},"note":[1]})", ""},
      {R"(["zelphgw-models/1",1,{"plan":)" + model + "}]", ""},
      {R"({"format":"zelphgw-models/1","exported_at_ms":1,"models":{"plan":1,"plan":)" + model + "}}", "invalid type"},
      {R"({"format":"zelphgw-models/1","exported_at_ms":1,"models":{"plan":)" + model + R"(,"plan":)" + model +
           "}}",
       ""},
      {R"({"format":"zelphgw-models/2","exported_at_ms":1,"models":{}})",
       "unsupported models file format zelphgw-models/2"},
      {R"({"format":"zelphgw-models/2","exported_at_ms":1,"models":{})", "EOF while parsing"},
      {R"({"format":"zelphgw-models/1","exported_at_ms":1})", "missing field `models`"},
      {R"({"exported_at_ms":1,"models":{}})", "missing field `format`"},
      {R"({"format":"zelphgw-models/1","format":"x","exported_at_ms":1,"models":{}})", "duplicate field `format`"},
      {R"(["zelphgw-models/1",1])", "invalid length 2, expected struct ModelsFile with 3 elements"},
      {R"(["zelphgw-models/1",1,{},4])", "trailing characters"},
      {R"({"format":"zelphgw-models/1","exported_at_ms":-1,"models":{}})", "invalid value: integer `-1`"},
      {R"({"format":"zelphgw-models/1","exported_at_ms":1,"models":[]})", "invalid type: sequence"},
      {R"({"format":"zelphgw-models/1","exported_at_ms":1,"models":{"plan":{"labels":["a"],"weights":[],)"
       R"("trained_on":1,"trained_at_ms":1}}})",
       "invalid value: 0 weight tables for 1 labels"},
      {"", "EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto f = read_models_file(c.text);
    if (c.message_start.empty()) {
      EXPECT_TRUE(f.ok()) << c.text << ": " << f.error().message();
    } else {
      // The assertion also guards the next line, which asks for an error that exists only after a
      // failed read.
      ASSERT_FALSE(f.ok()) << c.text;
      EXPECT_EQ(f.error().message().substr(0, c.message_start.size()), c.message_start)
          << c.text << " -> " << f.error().message();
    }
  }
}

TEST(NativeModelSummary, KeysInOrderAndNullForMissingNumbers) {
  NativeModel m = small_model();
  // JSON has no NaN, so a NaN accuracy must come out as null, just as an unset one would.
  m.holdout_accuracy = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write_json(native_model_summary(m)),
            R"({"labels":["a","b\"q"],"trained_on":3,"holdout_accuracy":null,"recommended_threshold":0.75})");
  EXPECT_EQ(write_json(strings_to_json_array({"z", "a"})), R"(["z","a"])");
}

}  // namespace
}  // namespace zelph
