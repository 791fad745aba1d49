#include "planner/fits.hpp"

#include <gtest/gtest.h>

#include "util/json_write.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelph {
namespace {

namespace json = boost::json;

PlanOperation op(std::string name, std::map<std::string, PlanParam> params = {}) {
  return PlanOperation{.name = std::move(name), .description = "d", .params = std::move(params)};
}

// Out of line: g++ 12 misreads the planner section's default intents as
// uninitialised when several catalogs are built inline in one function.
[[gnu::noinline]] PlanCatalog catalog_of(std::vector<PlanOperation> ops) {
  PlanCatalog c;
  c.operations = std::move(ops);
  return c;
}

PlanParam enum_param(std::vector<std::string> values) { return PlanParam{.type = "enum", .values = std::move(values)}; }

// "name params choices" per fit, one line each.
std::string fits_text(const PlanCatalog& catalog, std::string_view question) {
  std::string out;
  for (const StructuralFit& f : find_structural_fits({}, question, catalog)) {
    out += f.name + " " + write_json(f.params);
    for (const auto& c : f.choices) out += " " + c;
    out += "\n";
  }
  return out;
}

TEST(StructuralFits, CatalogOrderScoresAndChoices) {
  const PlanCatalog sales =
      catalog_of({op("sales_by_region", {{"region", enum_param({"north", "south"})}}), op("sales_total")});
  const PlanCatalog top = catalog_of({op("plain"), op("top_n", {{"n", PlanParam{.type = "integer"}}})});
  const PlanCatalog os = catalog_of({op("crashes", {{"os", enum_param({"windows 10", "linux"})}}), op("plain")});
  const PlanCatalog empty_values = catalog_of({op("never", {{"kind", enum_param({})}})});
  const PlanCatalog numbers = catalog_of({op("one_number", {{"n", PlanParam{.type = "number"}}})});
  const PlanCatalog none = catalog_of({});

  struct Case {
    const PlanCatalog* catalog;
    std::string question;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&sales, "sales in the north", "sales_by_region {\"region\":\"north\"}\n"},
      // Both fit and score 0: both kept, region left open.
      {&sales, "total sales", "sales_by_region {} region\nsales_total {}\n"},
      // The number 5 is left over for an operation without parameters.
      {&top, "top 5 products", "top_n {\"n\":5}\n"},
      // 10 lies inside the mention of the filled value "windows 10".
      {&os, "crash on windows 10", "crashes {\"os\":\"windows 10\"}\n"},
      // The same with a character whose lower-case form is longer.
      {&os, "İ crash on Windows 10", "crashes {\"os\":\"windows 10\"}\n"},
      {&empty_values, "anything", ""},
      {&numbers, "between 10 and 20", ""},
      {&numbers, "about 10", "one_number {\"n\":10.0}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fits_text(*c.catalog, c.question), c.want) << c.question;
  EXPECT_EQ(fits_text(none, "anything"), "");
}

TEST(StructuralFits, OpenNamesRemovedFromTheProvisionalFill) {
  // Three parameters: removing the open enum moves the last entry into its
  // place, and the provisional first value never shows.
  const PlanCatalog catalog =
      catalog_of({op("op", {{"a", enum_param({"x", "y"})},
                            {"b", PlanParam{.type = "string", .default_value = json::value("B")}},
                            {"c", PlanParam{.type = "number", .default_value = json::value(1)}}})});
  auto fits = find_structural_fits({}, "nothing here", catalog);
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(write_json(fits[0].params), R"({"b":"B","c":1})");
  EXPECT_EQ(fits[0].choices, std::vector<std::string>{"a"});
}

TEST(EnumMentions, GroupedBySpanLongestFirst) {
  std::vector<std::vector<SlotSpec>> specs(2);
  SlotSpec city{.name = "city", .type = "enum", .values = {"York", "new york"}};
  SlotSpec state{.name = "state", .type = "enum", .values = {"new_york_state", "NY"}};
  state.aliases["new_york_state"] = {"ny"};
  specs[0].push_back(city);
  specs[1].push_back(state);
  SlotSpec ny{.name = "c", .type = "enum", .values = {"ny"}};
  specs[1].push_back(ny);

  LoweredQuestion q("flights to new york or NY");
  auto mentions = find_enum_mentions(q, specs);
  ASSERT_EQ(mentions.size(), 2u);
  EXPECT_EQ(mentions[0], (EnumMention{11, 19, {"new york"}}));  // york (15..19) dropped
  // One span, three wordings: values in the order found, no duplicates.
  EXPECT_EQ(mentions[1], (EnumMention{23, 25, {"new_york_state", "ny"}}));
}

TEST(MentionScore, CountsMentionsOfDecidedTexts) {
  const std::vector<EnumMention> mentions = {{0, 5, {"north", "n"}}, {6, 10, {"east"}}, {11, 15, {"west"}}};
  EXPECT_EQ(mention_score(mentions, {{"region", "North"}, {"zone", "east"}}, {}), 2u);
  EXPECT_EQ(mention_score(mentions, {{"region", "north"}, {"zone", "east"}}, {"zone"}), 1u);
  EXPECT_EQ(mention_score(mentions, {{"n", 5}}, {}), 0u);
  EXPECT_EQ(mention_score(mentions, {}, {}), 0u);
}

}  // namespace
}  // namespace zelph
