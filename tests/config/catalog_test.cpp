// The operation catalog's readers: JSON files (object and array forms,
// trailing text) and YAML files and inline operations, with their defaults,
// parameter ordering, duplicates and errors.
#include "config/catalog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/offline_lists.hpp"
#include "util/json_record.hpp"

namespace zelph {
namespace {

// Returns the parse error's message, or the marker "<ok>" when parsing succeeds, so an input that
// was expected to fail shows up as a plain text mismatch and error() is not called on a successful
// result.
std::string json_error(std::string_view text) {
  auto r = catalog::parse_json(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

std::string yaml_error(std::string_view text) {
  auto r = catalog::parse_yaml(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// Collects the keys in the map's own iteration order, which lets the tests pin that order down
// regardless of how the input was written.
std::vector<std::string> param_names(const PlanOperation& op) {
  std::vector<std::string> out;
  for (const auto& [name, p] : op.params) out.push_back(name);
  return out;
}

TEST(CatalogJson, OperationsAndDefaults) {
  // The space before the raw literal's end and the appended "\n\t" put whitespace after the
  // closing brace, which must not count as trailing text. The unknown key owner, with its nested
  // value, is skipped, and the key zeta appears twice on purpose.
  auto f = catalog::parse_json(R"({"operations": [
    {"name": "get_order", "description": "Order status", "owner": {"team": ["x"]}},
    {"name": "find", "description": "Find", "answer_template": null, "examples": ["a", "a"],
     "params": {"zeta": {}, "alpha": {"type": "number"}, "zeta": {"type": "enum", "values": ["b", "a"]}}}
  ]} )" "\n\t");
  // The ASSERT forms leave the test at once, which matters here because the lines below
  // dereference the result and index into its operations.
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->operations.size(), 2u);
  const PlanOperation& bare = f->operations[0];
  EXPECT_EQ(bare.name, "get_order");
  EXPECT_EQ(bare.description, "Order status");
  EXPECT_TRUE(bare.params.empty());
  EXPECT_EQ(bare.answer_template, std::nullopt);
  EXPECT_TRUE(bare.examples.empty());

  const PlanOperation& find = f->operations[1];
  // Repeated examples are kept as written; only repeated parameter names collapse into one entry.
  EXPECT_EQ(find.examples, (std::vector<std::string>{"a", "a"}));
  // The input gives zeta, alpha, zeta; the result has one entry per name, sorted by name.
  EXPECT_EQ(param_names(find), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_EQ(find.params.at("alpha").type, "number");
  PlanParam zeta;  // the later definition replaces the first whole
  zeta.type = "enum";
  zeta.values = {"b", "a"};
  EXPECT_EQ(find.params.at("zeta"), zeta);
}

TEST(CatalogJson, ParamFields) {
  // Sets each parameter field in the object form, going straight to the parameter deserializer
  // through read_whole instead of wrapping the text in a whole catalog.
  JsonReader r(R"({"type": "integer", "description": "d", "values": ["x"], "values_file": "v.txt",
    "aliases": {"US": ["usa", "america"], "EU": []}, "pattern": "[0-9]+", "min": 3, "max": 4.5,
    "max_len": 10, "optional": true, "default": [1, 2]})");
  auto p = read_whole(r, [](JsonReader& rr) { return deserialize_plan_param_json(rr); });
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_EQ(p->type, "integer");
  EXPECT_EQ(p->description, "d");
  EXPECT_EQ(p->values, std::vector<std::string>{"x"});
  EXPECT_EQ(p->values_file, "v.txt");
  ASSERT_EQ(p->aliases.size(), 2u);
  // US comes first in the text, yet EU is first in the map: alias keys are sorted, while the
  // strings under a key keep their written order.
  EXPECT_EQ(p->aliases.begin()->first, "EU");
  EXPECT_EQ(p->aliases.at("US"), (std::vector<std::string>{"usa", "america"}));
  EXPECT_EQ(p->pattern, "[0-9]+");
  // The JSON integer 3 is accepted for min and compares as the floating value 3.0.
  EXPECT_EQ(p->min, 3.0);
  EXPECT_EQ(p->max, 4.5);
  EXPECT_EQ(p->max_len, 10u);
  EXPECT_TRUE(p->optional);
  EXPECT_EQ(p->default_value, boost::json::value(boost::json::array{1, 2}));

  struct DefaultCase {
    const char* json;
    std::optional<boost::json::value> expected;
  };
  // A null default and an absent one both end as an empty optional, so a parameter cannot carry an
  // explicit null as its default. The value 0 must still count as a default that is present.
  const DefaultCase defaults[] = {
      {R"({"default": null})", std::nullopt},
      {R"({"default": 0})", boost::json::value(0)},
      {R"({"default": "EU"})", boost::json::value("EU")},
      {R"({})", std::nullopt},
  };
  for (const auto& c : defaults) {
    JsonReader dr(c.json);
    auto d = read_whole(dr, [](JsonReader& rr) { return deserialize_plan_param_json(rr); });
    ASSERT_TRUE(d.ok()) << c.json;
    EXPECT_EQ(d->default_value, c.expected) << c.json;
  }
}

TEST(CatalogJson, ArrayForms) {
  // In the positional form the outer array stands for the file and its single element is the
  // operations list. An operation lists name, description, params, answer_template and examples,
  // and may stop after the description, as "op" does. In the array for p, type is the first
  // element, and min, max, max_len, optional and default are the seventh to eleventh, so 1, 2, 3,
  // true and "x" land in those fields. Changing the field order breaks such input.
  auto positional = catalog::parse_json(R"([[
    ["op", "desc"],
    ["op2", "desc2", {"p": ["number", "", [], null, {}, null, 1, 2, 3, true, "x"]}, "tpl", ["q"]]
  ]])");
  ASSERT_TRUE(positional.ok()) << positional.error().message();
  ASSERT_EQ(positional->operations.size(), 2u);
  EXPECT_EQ(positional->operations[0].name, "op");
  EXPECT_TRUE(positional->operations[0].params.empty());
  const PlanOperation& op2 = positional->operations[1];
  EXPECT_EQ(op2.answer_template, "tpl");
  EXPECT_EQ(op2.examples, std::vector<std::string>{"q"});
  const PlanParam& p = op2.params.at("p");
  EXPECT_EQ(p.type, "number");
  EXPECT_EQ(p.min, 1.0);
  EXPECT_EQ(p.max, 2.0);
  EXPECT_EQ(p.max_len, 3u);
  EXPECT_TRUE(p.optional);
  EXPECT_EQ(p.default_value, boost::json::value("x"));

  // The inner array is an empty operations list, so this is a valid file; a bare "[]" lacks that
  // element and is an error, as the error cases show.
  auto empty = catalog::parse_json("[[]]");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->operations.empty());
  auto no_ops = catalog::parse_json(R"({"operations": []})");
  ASSERT_TRUE(no_ops.ok());
  EXPECT_TRUE(no_ops->operations.empty());
}

TEST(CatalogJson, Errors) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Messages are compared exactly, position included. A missing field is reported at the closing
  // brace, once the object has been read: column 36 for the operation without a name. A duplicate
  // field is reported at the end of the second key, before its value: the second "name" spans
  // columns 31 to 36. Surplus elements and text are reported where they start, such as the sixth
  // element 6 at column 42. For max_len, -1 is an invalid value but 2.5 an invalid type.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct File with 1 element at line 1 column 2"},
      {R"([{"name": "a", "description": "b"}])", "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([[], []])", "trailing characters at line 1 column 6"},
      {"{}", "missing field `operations` at line 1 column 2"},
      {R"({"operations": [["a"]]})",
       "invalid length 1, expected struct PlanOperation with 5 elements at line 1 column 21"},
      {R"({"operations": [["a", "b", {}, null, [], 6]]})", "trailing characters at line 1 column 42"},
      {R"({"operations": [{"description": "b"}]})", "missing field `name` at line 1 column 36"},
      {R"({"operations": [{"name": "a"}]})", "missing field `description` at line 1 column 29"},
      {R"({"operations": [{"name": "a", "name": "b"}]})", "duplicate field `name` at line 1 column 36"},
      {R"({"operations": [{"name": "a", "description": "b", "params": {"p": {"type": "x", "type": "y"}}}]})",
       "duplicate field `type` at line 1 column 86"},
      {R"({"operations": [{"name": "a", "description": "b", "params": []}]})",
       "invalid type: sequence, expected a map at line 1 column 60"},
      {R"({"operations": [{"name": "a", "description": "b", "params": {"p": {"max_len": -1}}}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 80"},
      {R"({"operations": [{"name": "a", "description": "b", "params": {"p": {"max_len": 2.5}}}]})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 81"},
      {R"({"operations": [{"name": "a", "description": "b", "params": {"p": {"optional": "true"}}}]})",
       "invalid type: string \"true\", expected a boolean at line 1 column 85"},
      {R"({"operations": [{"name": "a", "description": "b", "params": {"p": 1}}]})",
       "invalid type: integer `1`, expected struct PlanParam at line 1 column 67"},
      {R"({"operations": [1]})", "invalid type: integer `1`, expected struct PlanOperation at line 1 column 17"},
      {"{\"operations\": []} x", "trailing characters at line 1 column 20"},
      {"{\"operations\": []}\n{}", "trailing characters at line 2 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  // EXPECT lets the remaining cases run after a mismatch, and the streamed input tells which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(json_error(c.json), c.message) << c.json;
}

TEST(CatalogYaml, OperationsAndDefaults) {
  // The first zeta has no value and is replaced by the later one. The alias *num gives beta the
  // same definition as alpha, the hexadecimal 0x10 reads as 16, and the empty value after EU
  // becomes an empty alias list. Parameters are written as zeta, alpha, zeta, beta and come out as
  // alpha, beta, zeta.
  auto f = catalog::parse_yaml(
      "operations:\n"
      "  - name: get_order\n"
      "    description: Order status\n"
      "    owner: {team: [x]}\n"
      "  - name: find\n"
      "    description: Find\n"
      "    examples: [a, a]\n"
      "    params:\n"
      "      zeta:\n"
      "      alpha: &num {type: number, min: 3, max_len: 0x10}\n"
      "      zeta:\n"
      "        type: enum\n"
      "        values: [b, a]\n"
      "        aliases: {US: [usa], EU: }\n"
      "      beta: *num\n");
  ASSERT_TRUE(f.ok()) << f.error().message();
  ASSERT_EQ(f->operations.size(), 2u);
  EXPECT_EQ(f->operations[0].name, "get_order");
  EXPECT_TRUE(f->operations[0].params.empty());
  const PlanOperation& find = f->operations[1];
  EXPECT_EQ(find.examples, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(param_names(find), (std::vector<std::string>{"alpha", "beta", "zeta"}));
  EXPECT_EQ(find.params.at("alpha"), find.params.at("beta"));
  EXPECT_EQ(find.params.at("alpha").min, 3.0);
  EXPECT_EQ(find.params.at("alpha").max_len, 16u);
  const PlanParam& zeta = find.params.at("zeta");
  EXPECT_EQ(zeta.type, "enum");
  EXPECT_EQ(zeta.values, (std::vector<std::string>{"b", "a"}));
  ASSERT_EQ(zeta.aliases.size(), 2u);
  EXPECT_EQ(zeta.aliases.begin()->first, "EU");
  EXPECT_TRUE(zeta.aliases.at("EU").empty());

  // A parameter with nothing after its colon is still present in the map and equals a
  // default-constructed PlanParam.
  auto empty_param = catalog::parse_yaml("operations: [{name: a, description: b, params: {p: }}]\n");
  ASSERT_TRUE(empty_param.ok()) << empty_param.error().message();
  EXPECT_EQ(empty_param->operations[0].params.at("p"), PlanParam{});

  // A key with nothing after it reads as an empty list, whereas an explicit "~" in the same place
  // is an error, as the error cases show.
  auto no_ops = catalog::parse_yaml("operations:\n");
  ASSERT_TRUE(no_ops.ok());
  EXPECT_TRUE(no_ops->operations.empty());
}

TEST(CatalogYaml, DefaultValues) {
  using boost::json::value;
  struct Case {
    const char* yaml;
    std::optional<value> expected;
  };
  // Plain scalars take the type they look like, while quotes or the !!str tag keep 5 a string. A
  // null or empty default leaves the optional empty, but a null inside a list stays a JSON null.
  // Within a default mapping a repeated key takes the last value, so a becomes 2, and the integer
  // key 3 becomes the string "3".
  const Case cases[] = {
      {"~", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
      {"0", value(0)},
      {"-3", value(-3)},
      {"2.5", value(2.5)},
      {"true", value(true)},
      {"EU", value("EU")},
      {"'5'", value("5")},
      {"!!str 5", value("5")},
      {"[1, two, ~]", value(boost::json::array{1, "two", nullptr})},
      {"{a: 1, a: 2, 3: x}", value(boost::json::object{{"a", 2}, {"3", "x"}})},
  };
  for (const auto& c : cases) {
    // The case text is spliced into a flow mapping, so the empty string yields a default key with
    // no value. The closing brackets match the parameter, the params map, the operation and the
    // list.
    std::string text = std::string("operations: [{name: a, description: b, params: {p: {default: ") + c.yaml + "}}}]\n";
    auto f = catalog::parse_yaml(text);
    ASSERT_TRUE(f.ok()) << text << f.error().message();
    EXPECT_EQ(f->operations[0].params.at("p").default_value, c.expected) << c.yaml;
  }
}

TEST(CatalogYaml, Errors) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  // Messages below the top level start with the path to the value, such as
  // operations[0].params.p.max_len. Unlike the JSON reader, missing and duplicate fields both
  // point to the start of the operation, column 14 in the one-line inputs. The array forms of file
  // and operation are rejected here. An empty list item acts as an operation without fields, hence
  // the missing name. The large default is 10 to the 20th, beyond the unsigned 64-bit maximum of
  // about 1.8 times 10 to the 19th.
  const Case cases[] = {
      {"", "missing field `operations`"},
      {"- {name: a, description: b}\n", "invalid type: sequence, expected struct File"},
      {"operations: ~\n", "operations: invalid type: unit value, expected a sequence at line 1 column 13"},
      {"operations: [[a, b]]\n",
       "operations[0]: invalid type: sequence, expected struct PlanOperation at line 1 column 14"},
      {"operations:\n  -\n", "operations[0]: missing field `name` at line 2 column 4"},
      {"operations: [{name: a}]\n", "operations[0]: missing field `description` at line 1 column 14"},
      {"operations: [{name: a, name: b, description: c}]\n",
       "operations[0]: duplicate field `name` at line 1 column 14"},
      {"operations: [{name: a, description: b, params: ~}]\n",
       "operations[0].params: invalid type: unit value, expected a map at line 1 column 48"},
      {"operations: [{name: a, description: b, examples: x}]\n",
       "operations[0].examples: invalid type: string \"x\", expected a sequence at line 1 column 50"},
      {"operations: [{name: a, description: b, params: {p: {max_len: -1}}}]\n",
       "operations[0].params.p.max_len: invalid type: integer `-1`, expected u64 at line 1 column 62"},
      {"operations: [{name: a, description: b, params: {p: {optional: 'true'}}}]\n",
       "operations[0].params.p.optional: invalid type: string \"true\", expected a boolean at line 1 column 63"},
      {"operations: [{name: a, description: b, params: {p: {default: 100000000000000000000}}}]\n",
       "operations[0].params.p.default: invalid value: integer `100000000000000000000` as u128, expected an integer "
       "of at most 64 bits at line 1 column 62"},
      {"operations:\n---\noperations:\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml_error(c.yaml), c.message) << c.yaml;
}

// The operation decision's choices are built from catalog operations.
TEST(CatalogChoices, CollectPairs) {
  // One operation has a description and the other has none, to show that both give a pair with an
  // empty second part.
  std::vector<PlanOperation> ops(2);
  ops[0].name = "get_order";
  ops[0].description = "not used";
  ops[1].name = "find";
  const ChoicePair unsupported{"UNSUPPORTED", ""};
  // The pairs follow the order of the operations, and the extra pair, when given, goes last.
  EXPECT_EQ(collect_pairs(ops, unsupported),
            (std::vector<ChoicePair>{{"get_order", ""}, {"find", ""}, {"UNSUPPORTED", ""}}));
  EXPECT_EQ(collect_pairs(ops, std::nullopt), (std::vector<ChoicePair>{{"get_order", ""}, {"find", ""}}));
  // With no operations the extra pair is still returned, as the only choice.
  EXPECT_EQ(collect_pairs(std::vector<PlanOperation>{}, unsupported), std::vector<ChoicePair>{unsupported});
}

}  // namespace
}  // namespace zelph
