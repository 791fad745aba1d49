/*
 * Checks how a proposed plan, an operation name with JSON parameters, is accepted or refused
 * against a catalog. make_catalog builds the operations shared by most tests, and validate_text
 * turns either result of validate_plan into one string: the normalised parameters or "error: " and
 * the message. One table covers accepted plans and the other covers messages. Where several things
 * are wrong at once, the expected text fixes which check comes first, so reordering checks in
 * validate_plan fails these cases.
 */
#include "planner/validate_plan.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "util/json_write.hpp"
#include "util/regex.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelph {
namespace {

namespace json = boost::json;

// One operation per parameter kind; the pattern compiled as loading does.
PlanCatalog make_catalog() {
  PlanCatalog c;
  PlanOperation op{.name = "op", .description = "d"};
  // The pattern and the length limit would both refuse "Open". It is expected to pass, which shows
  // that an enum is checked against its values alone.
  op.params["status"] = PlanParam{.type = "enum", .values = {"Open", "Closed"}, .pattern = "x", .max_len = 1};
  // Both bounds are inclusive: 10 passes, 0.5 and 11 are out of range.
  op.params["amount"] = PlanParam{.type = "number", .min = 1.0, .max = 10.0};
  op.params["free"] = PlanParam{.type = "number", .optional = true};
  op.params["count"] = PlanParam{.type = "integer", .min = -5.0, .max = 100.0, .optional = true};
  // A minimum has no effect on a boolean; true and false both pass.
  op.params["flag"] = PlanParam{.type = "boolean", .min = 5.0, .optional = true};
  op.params["code"] = PlanParam{.pattern = "[A-Z]{3}", .optional = true};
  // No max_len is set, and the limit is then 80 characters.
  op.params["note"] = PlanParam{.optional = true};
  op.params["short"] = PlanParam{.max_len = 3, .optional = true};
  // date is handled as free text here, so "not v" passes although it is not in the value list.
  op.params["other"] = PlanParam{.type = "date", .values = {"v"}, .optional = true};
  c.operations.push_back(op);
  c.patterns[{"op", "code"}] = *compile_pattern("[A-Z]{3}", "^(?:", ")$");
  // Compiled as well, so that the enum ignores a pattern that is really present in the catalog.
  c.patterns[{"op", "status"}] = *compile_pattern("x", "^(?:", ")$");

  PlanOperation defaults{.name = "defaults", .description = "d"};
  // The default is the text "5" but the result holds the integer 5: a default goes through the
  // same conversion as a supplied value.
  defaults.params["n"] = PlanParam{.type = "integer", .default_value = json::value("5")};
  defaults.params["opt"] = PlanParam{.optional = true};
  c.operations.push_back(defaults);
  PlanOperation bad_default{.name = "bad_default", .description = "d"};
  // A default that cannot be converted is reported when the plan is validated, with the message a
  // bad supplied value would get.
  bad_default.params["n"] = PlanParam{.type = "integer", .default_value = json::value("five")};
  c.operations.push_back(bad_default);
  PlanOperation required{.name = "required", .description = "d"};
  // Added in reverse so that the message about a missing parameter shows name order: a is
  // reported, not b.
  required.params["b"] = PlanParam{};
  required.params["a"] = PlanParam{};
  c.operations.push_back(required);
  c.operations.push_back(PlanOperation{.name = "bare", .description = "d"});
  return c;
}

std::string validate_text(const PlanCatalog& c, std::string_view op, std::string_view params) {
  // json::parse throws on malformed text, so each case has to pass valid JSON.
  auto r = validate_plan(c, op, json::parse(params));
  return r.ok() ? write_json(*r) : "error: " + r.error().message();
}

TEST(ValidatePlan, NormalisedValues) {
  const PlanCatalog c = make_catalog();
  struct Case {
    std::string op;
    std::string params;
    std::string want;
  };
  // Enum texts are trimmed and compared without case, then replaced by the catalog's spelling: "
  // open " becomes "Open". Numbers may come as text, and number parameters are written as floats,
  // so 5 becomes 5.0. Notes lose only their outer white space; the inner carriage return and tab
  // stay. Parameters that are no object, such as [1,2] or null, count as empty.
  const std::vector<Case> cases = {
      // Keys follow the parameter names; optional ones without value are left out.
      {"op", R"({"status":" open ","amount":5})", R"({"amount":5.0,"status":"Open"})"},
      {"op", R"({"status":"CLOSED","amount":" 2.5 ","free":null})", R"({"amount":2.5,"status":"Closed"})"},
      {"op", R"({"amount":1,"status":"Open","count":"+42","flag":true,"free":"1e400x"})",
       "error: free is not a number"},
      {"op", R"({"amount":10,"status":"Open","count":-5,"flag":false,"code":"ABC","note":"  a b\r\tc \n"})",
       R"({"amount":10.0,"code":"ABC","count":-5,"flag":false,"note":"a b\r\tc","status":"Open"})"},
      {"op", R"({"amount":1,"status":"Open","count":"+42","free":-1e300})",
       R"({"amount":1.0,"count":42,"free":-1e+300,"status":"Open"})"},
      // Settings apply only to their types.
      {"op", R"({"amount":1,"status":"Open","other":"not v","note":""})",
       R"({"amount":1.0,"note":"","other":"not v","status":"Open"})"},
      {"defaults", "{}", R"({"n":5})"},
      {"defaults", "[1,2]", R"({"n":5})"},
      {"defaults", R"({"n":"-7"})", R"({"n":-7})"},
      {"bare", "null", "{}"},
      // Characters, not bytes, count against `max_len`.
      {"op", R"({"amount":5,"status":"Open","short":"ééé"})", R"({"amount":5.0,"short":"ééé","status":"Open"})"},
  };
  for (const Case& c2 : cases) EXPECT_EQ(validate_text(c, c2.op, c2.params), c2.want) << c2.params;
}

TEST(ValidatePlan, EveryMessageInPrecedence) {
  const PlanCatalog c = make_catalog();
  const std::string ok_base = R"("amount":5,"status":"Open")";
  // The base is valid by itself, so an error can come only from the added key.
  auto with = [&](std::string extra) { return "{" + ok_base + "," + extra + "}"; };
  struct Case {
    std::string op;
    std::string params;
    std::string want;
  };
  // The enum message quotes the value untrimmed, hence the double spaces around "opened". A JSON
  // 3.0 is no integer even though its value is whole, and 18446744073709551615 does not fit
  // int64_t. Texts such as "nan" and "-inf" are refused as numbers before any range check. In
  // "A;BCD" both the semicolon and the pattern are wrong, and the semicolon is reported.
  const std::vector<Case> cases = {
      // An unknown operation before everything, then unknown keys in the given order.
      {"Op", R"({"zzz":1})", "unknown operation Op"},
      {"op", R"({"zzz":1,"aaa":2,"status":7})", "unknown parameter zzz"},
      {"bare", R"({"x":1})", "unknown parameter x"},
      // Then parameters in name order: amount before status.
      {"op", R"({"status":7})", "missing parameter amount"},
      {"op", R"({"amount":null,"status":"Open"})", "missing parameter amount"},
      {"required", "[]", "missing parameter a"},
      {"op", R"({"amount":"x","status":7})", "amount is not a number"},
      {"op", R"({"amount":5,"status":7})", "status is not a string"},
      {"op", R"({"amount":5,"status":" opened "})", "status= opened  is not an allowed value"},
      {"op", R"({"amount":true,"status":"Open"})", "amount is not a number"},
      {"op", R"({"amount":"nan","status":"Open"})", "amount is not a number"},
      {"op", R"({"amount":0.5,"status":"Open"})", "amount out of range"},
      {"op", R"({"amount":"11","status":"Open"})", "amount out of range"},
      {"op", with(R"("free":"NaN")"), "free is not a number"},
      {"op", with(R"("free":"-inf")"), "free is not a number"},
      {"op", with(R"("count":3.0)"), "count is not an integer"},
      {"op", with(R"("count":"1e3")"), "count is not an integer"},
      {"op", with(R"("count":18446744073709551615)"), "count is not an integer"},
      {"op", with(R"("count":[1])"), "count is not an integer"},
      {"op", with(R"("count":101)"), "count out of range"},
      {"op", with(R"("flag":"true")"), "flag is not a boolean"},
      {"op", with(R"("note":5)"), "note is not a string"},
      {"op", with(R"("note":")" + std::string(81, 'x') + R"(")"), "note too long"},
      {"op", with(R"("short":"éééé")"), "short too long"},
      {"op", with(R"("note":"a;b")"), "note contains control syntax"},
      {"op", with(R"("note":"a--b")"), "note contains control syntax"},
      {"op", with(R"("note":"a/*b")"), "note contains control syntax"},
      {"op", with(R"("note":"a\nb")"), "note contains control syntax"},
      {"op", with(R"("code":"ABCD")"), "code does not match its pattern"},
      {"op", with(R"("code":"")"), "code does not match its pattern"},
      // Length before control syntax before pattern.
      {"op", with(R"("code":"A;BCD")"), "code contains control syntax"},
      {"bad_default", "{}", "n is not an integer"},
  };
  for (const Case& c2 : cases) EXPECT_EQ(validate_text(c, c2.op, c2.params), "error: " + c2.want) << c2.params;
}

TEST(ValidatePlan, EightyCharactersPassAndNullIsAbsent) {
  const PlanCatalog c = make_catalog();
  // Exactly at the limit; the message table above has the case with 81.
  const std::string eighty(80, 'x');
  EXPECT_EQ(validate_text(c, "op", R"({"amount":5,"status":"Open","note":")" + eighty + R"("})"),
            R"({"amount":5.0,"note":")" + eighty + R"(","status":"Open"})");
  // A null is treated as if the key were absent: n falls back to its default and opt is left out.
  EXPECT_EQ(validate_text(c, "defaults", R"({"n":null,"opt":null})"), R"({"n":5})");
}

TEST(FindOperation, FirstOfTheSameName) {
  std::vector<PlanOperation> ops = {{.name = "a", .description = "first"}, {.name = "a", .description = "second"}};
  // ASSERT ends the test here on a null result, before the next line dereferences it.
  ASSERT_NE(find_operation(ops, "a"), nullptr);
  EXPECT_EQ(find_operation(ops, "a")->description, "first");
  // Operation names are matched by exact case, and no match gives a null pointer.
  EXPECT_EQ(find_operation(ops, "A"), nullptr);
}

}  // namespace
}  // namespace zelph
