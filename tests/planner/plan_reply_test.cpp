#include "planner/plan_reply.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "util/json_record.hpp"
#include "util/json_write.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelph {
namespace {

namespace json = boost::json;

TEST(ParsePlanReply, AcceptedForms) {
  struct Case {
    std::string reply;
    std::string op;
    std::string params;  // compact JSON
  };
  const std::vector<Case> cases = {
      {R"({"plan":{"op":"orders","params":{"month":"2024-01"}}})", "orders", R"({"month":"2024-01"})"},
      {"Here it is:\n```json\n{\"plan\": {\"op\": \"UNSUPPORTED\", \"params\": {}}}\n```\nDone.", "UNSUPPORTED", "{}"},
      {R"({"op":"UNSUPPORTED","params":{}})", "UNSUPPORTED", "{}"},
      {R"({"plan":{"op":" orders "}})", " orders ", "{}"},
      {R"({"op":"x","params":[1,"a"]})", "x", R"([1,"a"])"},
      {R"({"op":"x","params":null})", "x", "null"},
      // A stray "{" in the prose before the object spoils the slice.
      {R"(note } { {"op":"x","params":{"a":"}"}})", "", ""},
  };
  for (const Case& c : cases) {
    auto plan = parse_plan_reply(c.reply);
    if (c.op.empty()) {
      EXPECT_FALSE(plan) << c.reply;
      continue;
    }
    ASSERT_TRUE(plan) << c.reply;
    EXPECT_EQ(plan->op, c.op);
    EXPECT_EQ(write_json(plan->params), c.params);
  }
}

TEST(ParsePlanReply, Refusals) {
  for (const char* reply : {
           "",
           "no json here",
           "} before {",
           "{ never closed",
           R"({"op":"a","params":{}} {"op":"b","params":{}})",  // two values
           R"({"plan":"orders"})",
           R"({"plan":{"params":{}}})",
           R"({"plan":{"op":7,"params":{}}})",
           R"({"params":{}})",
           R"({"op":"a",})",
       }) {
    EXPECT_FALSE(parse_plan_reply(reply)) << reply;
  }
}

ExecutorOutcome outcome(std::optional<std::string> answer, std::string_view data) {
  return {std::move(answer), json::parse(data)};
}

std::optional<std::string> render(std::optional<std::string> tmpl, std::string_view data,
                                  std::optional<std::string> answer = std::nullopt,
                                  std::string_view params = R"({"month":"2024-01"})") {
  PlanOperation op{.name = "orders", .description = "d", .answer_template = std::move(tmpl)};
  return render_plan_answer(op, json::parse(params), outcome(std::move(answer), data));
}

TEST(RenderPlanAnswer, ReadyAnswersAndTemplates) {
  // A ready answer wins as received; a blank one is ignored.
  EXPECT_EQ(render("{{rows|count}}", "[1]", " Three orders. "), " Three orders. ");
  EXPECT_EQ(render("{{rows|count}} orders", "[1,2]", " \n\t\n"), "2 orders");
  // Templates see the data's members, the rows and the parameters twice.
  EXPECT_EQ(render("{{total}} in {{params.month}} / {{args.month}}", R"({"total":12})"), "12 in 2024-01 / 2024-01");
  EXPECT_EQ(render("first {{rows.0.id}}", R"([{"id":"A-1"}])"), "first A-1");
  // The data's own "params" is replaced by the plan's.
  EXPECT_EQ(render("{{params.month}}", R"({"params":{"month":"other"}})"), "2024-01");
  // A placeholder the data does not fill (absent or null) gives no answer.
  EXPECT_EQ(render("{{total}} orders", R"({"count":1})"), std::nullopt);
  EXPECT_EQ(render("{{total}} orders", R"({"total":null})"), std::nullopt);
  EXPECT_EQ(render("{{total}} orders {{never", R"({"total":1})"), std::nullopt);
  EXPECT_EQ(render("plain text", "[]"), "plain text");
  EXPECT_EQ(render("raw:{{_raw}}.", "[]"), "raw:.");
}

TEST(RenderPlanAnswer, DefaultTableOrJson) {
  EXPECT_EQ(render(std::nullopt, R"([{"id":1,"name":"a|b"},{"id":2}])"),
            "| id | name |\n| --- | --- |\n| 1 | a\\|b |\n| 2 |  |\n");
  EXPECT_EQ(render(std::nullopt, R"({"rows":[{"id":1}],"total":1})"), "| id |\n| --- |\n| 1 |\n");
  EXPECT_EQ(render(std::nullopt, "[]"), "");
  EXPECT_EQ(render(std::nullopt, R"({"total":1,"by":{"a":[]}})"), "{\n  \"total\": 1,\n  \"by\": {\n    \"a\": []\n  }\n}");
  EXPECT_EQ(render(std::nullopt, "null"), "null");
  EXPECT_EQ(render(std::nullopt, R"("done")"), R"("done")");
  EXPECT_EQ(render(std::nullopt, "7"), "7");

  json::array rows;
  for (int i = 0; i < 60; ++i) rows.push_back(json::object{{"id", i}});
  auto table = render(std::nullopt, write_json(rows));
  ASSERT_TRUE(table);
  EXPECT_NE(table->find("| 49 |"), std::string::npos);
  EXPECT_EQ(table->find("| 50 |"), std::string::npos);
  EXPECT_NE(table->find("(50 of 60 rows shown)"), std::string::npos);
}

// Indented JSON grows with the nesting: a reply of well under a megabyte,
// nested a hundred levels deep, would take some 80 MB indented. Every form of
// the answer stays within the limit.
TEST(RenderPlanAnswer, AnswersStayWithinTheLimit) {
  std::string deep = "{\"by\":" + std::string(100, '[');
  deep += '0';
  for (int i = 1; i < 400'000; ++i) deep += ",0";
  deep += std::string(100, ']') + "}";
  Result<json::value> nested = parse_json(deep);  // as the executor's reply is read
  ASSERT_TRUE(nested.ok());
  PlanOperation plain{.name = "orders", .description = "d"};
  const json::value params = json::parse(R"({"month":"2024-01"})");
  const std::optional<std::string> huge = render_plan_answer(plain, params, ExecutorOutcome{std::nullopt, nested.value()});
  EXPECT_FALSE(huge) << huge->size() << " bytes";

  PlanOperation templated{.name = "orders", .description = "d", .answer_template = "{{total}} orders"};
  const std::string indented = "{\n  \"total\": 1,\n  \"by\": [\n    2\n  ]\n}";
  struct Case {
    const PlanOperation* op;
    std::optional<std::string> answer;
    const char* data;
    std::string fits;  // the answer at exactly its own size
  } cases[] = {
      {&plain, std::nullopt, R"({"total":1,"by":[2]})", indented},
      {&plain, std::nullopt, R"([{"id":1}])", "| id |\n| --- |\n| 1 |\n"},
      {&templated, std::nullopt, R"({"total":12})", "12 orders"},
      {&plain, "ready", "[]", "ready"},
  };
  for (const Case& c : cases) {
    const ExecutorOutcome out = outcome(c.answer, c.data);
    EXPECT_EQ(render_plan_answer(*c.op, params, out, c.fits.size()), c.fits) << c.data;
    EXPECT_EQ(render_plan_answer(*c.op, params, out, c.fits.size() - 1), std::nullopt) << c.data;
  }
}

}  // namespace
}  // namespace zelph
