/*
 * Pins the exact text of the planner prompt and of the JSON schema built from a list of
 * operations. Small hand-made operations go into build_planner_prompt or build_plan_schema, and
 * mostly the whole output is compared, so a changed space, key order or limit fails a test. The
 * prompt is a fixed header followed by a block for each operation. The header test fixes its
 * length at 475 bytes and the next test cuts the text at that offset, so the two numbers have to
 * change together.
 */
#include "planner/planner_prompt.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_write.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelph {
namespace {

namespace json = boost::json;

// The values run from v0 to v(n-1), so numbered(41) ends with v40. The tests use it to sit exactly
// on either side of a list-size limit.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("v" + std::to_string(i));
  return out;
}

// region is added before order_id, yet both golden texts list order_id first: output follows the
// parameter names, not the order of insertion. order_id sets no type and is expected as a required
// string.
PlanOperation order_status() {
  PlanOperation op{.name = "order_status", .description = "Status of one order"};
  op.params["region"] = PlanParam{.type = "enum", .values = {"EU", "US"}, .optional = true};
  op.params["region"].aliases["EU"] = {"Europe", "European Union"};
  op.params["order_id"] = PlanParam{.description = "The order number"};
  return op;
}

TEST(PlannerPrompt, FixedHeaderOfAnEmptyCatalog) {
  const std::string text = build_planner_prompt({});
  EXPECT_EQ(text.size(), 475u);
  EXPECT_EQ(text,
            "You translate one question into one plan over a fixed catalog of operations. You never answer the "
            "question and never invent values.\n"
            "Choose the single operation that answers the question exactly and fill its parameters from the "
            "question.\n"
            "If no operation answers it exactly, or the question needs explanation, judgement, prediction or a "
            "calculation the operation does not perform, return op UNSUPPORTED.\n"
            "Optional parameters the question does not mention are null.\n"
            "\n"
            "Operations:\n");
}

TEST(PlannerPrompt, OperationAndParameterLines) {
  PlanOperation bare{.name = "ping", .description = "Is it up"};
  PlanOperation lists{.name = "lists", .description = "Lists"};
  // Forty values are still printed. With forty-one the line loses both the list and its aliases,
  // so the v1 alias added below must not appear.
  lists.params["forty"] = PlanParam{.type = "enum", .values = numbered(40)};
  lists.params["forty_one"] = PlanParam{.type = "enum", .description = "Many", .values = numbered(41)};
  lists.params["forty_one"].aliases["v1"] = {"one"};
  lists.params["none"] = PlanParam{.type = "enum"};
  // This parameter keeps the default string type, so its values and aliases stay out of the
  // prompt.
  lists.params["text"] = PlanParam{.values = {"a"}};
  lists.params["text"].aliases["a"] = {"alpha"};
  lists.params["flag"] = PlanParam{.type = "boolean", .optional = true};
  lists.params["multi"] = PlanParam{.type = "enum", .values = {"a"}};
  // b is not among the values, but its aliases are printed all the same. It is added before a and
  // comes out after it.
  lists.params["multi"].aliases["b"] = {"x", "y"};
  lists.params["multi"].aliases["a"] = {"z"};

  std::string forty = " one of [";
  for (size_t i = 0; i < 40; ++i) forty += (i ? ", v" : "v") + std::to_string(i);
  forty += "]";

  // Operations keep the order given here, unlike parameters: ping stays ahead of lists.
  const std::string text = build_planner_prompt({order_status(), bare, lists});
  EXPECT_EQ(text.substr(475),
            "- order_status: Status of one order\n"
            "    order_id (string): The order number\n"
            "    region (enum, optional) one of [EU, US] (aliases: EU = Europe / European Union)\n"
            "- ping: Is it up\n"
            "- lists: Lists\n"
            "    flag (boolean, optional)\n"
            "    forty (enum)" + forty + "\n"
            "    forty_one (enum): Many\n"
            "    multi (enum) one of [a] (aliases: a = z; b = x / y)\n"
            "    none (enum) one of []\n"
            "    text (string)\n");
}

TEST(PlanSchema, GoldenText) {
  PlanOperation counts{.name = "counts", .description = "d"};
  // An optional parameter becomes an anyOf with null and is still listed under required, so a plan
  // must name it and pass null when it has no value.
  counts.params["n"] = PlanParam{.type = "integer", .description = "How many", .optional = true};
  counts.params["flag"] = PlanParam{.type = "boolean"};
  counts.params["x"] = PlanParam{.type = "number"};
  // The schema has no date type of its own here; the parameter comes out as a plain string.
  counts.params["when"] = PlanParam{.type = "date", .description = "Day"};
  // Comparing the written text instead of JSON values makes key order part of the contract. The
  // UNSUPPORTED branch comes last and takes an empty params object.
  EXPECT_EQ(
      write_json(build_plan_schema({order_status(), counts})),
      R"({"type":"object","properties":{"plan":{"anyOf":[)"
      R"({"type":"object","properties":{"op":{"type":"string","enum":["order_status"]},)"
      R"("params":{"type":"object","properties":{)"
      R"("order_id":{"type":"string","description":"The order number"},)"
      R"("region":{"anyOf":[{"type":"string","enum":["EU","US"]},{"type":"null"}],"description":""}},)"
      R"("required":["order_id","region"],"additionalProperties":false}},)"
      R"("required":["op","params"],"additionalProperties":false},)"
      R"({"type":"object","properties":{"op":{"type":"string","enum":["counts"]},)"
      R"("params":{"type":"object","properties":{)"
      R"("flag":{"type":"boolean","description":""},)"
      R"("n":{"anyOf":[{"type":"integer"},{"type":"null"}],"description":"How many"},)"
      R"("when":{"type":"string","description":"Day"},)"
      R"("x":{"type":"number","description":""}},)"
      R"("required":["flag","n","when","x"],"additionalProperties":false}},)"
      R"("required":["op","params"],"additionalProperties":false},)"
      R"({"type":"object","properties":{"op":{"type":"string","enum":["UNSUPPORTED"]},)"
      R"("params":{"type":"object","properties":{},"required":[],"additionalProperties":false}},)"
      R"("required":["op","params"],"additionalProperties":false}]}},)"
      R"("required":["plan"],"additionalProperties":false})");
}

TEST(PlanSchema, EnumListsUpTo500AndTheUnsupportedBranchAlone) {
  // The deduced return type is a plain array, so the result is a copy that outlives the temporary
  // schema.
  auto branches = [](const std::vector<PlanOperation>& ops) {
    return build_plan_schema(ops).at("properties").at("plan").at("anyOf").as_array();
  };
  EXPECT_EQ(branches({}).size(), 1u);
  EXPECT_EQ(branches({}).at(0).at("properties").at("op").at("enum"), json::array{"UNSUPPORTED"});

  PlanOperation op{.name = "big", .description = "d"};
  op.params["a"] = PlanParam{.type = "enum", .values = numbered(500)};
  op.params["b"] = PlanParam{.type = "enum", .values = numbered(501)};
  auto props = branches({op}).at(0).at("properties").at("params").at("properties");
  EXPECT_EQ(props.at("a").at("enum").as_array().size(), 500u);
  // One value past 500 the enum list is dropped whole, not shortened, which leaves an ordinary
  // string.
  EXPECT_EQ(write_json(props.at("b")), R"({"type":"string","description":""})");
}

}  // namespace
}  // namespace zelph
