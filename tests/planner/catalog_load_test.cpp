/*
 * Exercises how the planner's catalog is loaded, using real files in a temporary directory. The
 * fixture writes a file, puts its path into a PlannerConfig and passes that to load_plan_catalog,
 * which yields either a merged catalog or an error whose chain names the file that failed. The
 * cases cover the choice of reader, the merging of inline and file operations, pattern anchoring,
 * refusal of the whole load on one bad input, and the size cap. The line splitter and the examples
 * index are checked directly on in-memory values.
 */
#include "planner/catalog_load.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <filesystem>

#include "router/startup_loading.hpp"
#include "support/process.hpp"

namespace zelph {
namespace {

class CatalogLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path, ready for a config field; the file lives until TearDown removes the
  // directory.
  std::string write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    test::write_file(p, text);
    return p;
  }
  // With nullopt the config names no catalog file, so the operations a test pushes onto it are the
  // sole source.
  static PlannerConfig planner_with(std::optional<std::string> catalog) {
    PlannerConfig p;
    p.enabled = true;
    p.model = "m";
    p.catalog = std::move(catalog);
    return p;
  }
  std::string dir_;
};

// An operation list without its enclosing record; the cases wrap it as an object member or as the
// first element of an outer array.
constexpr const char* kJsonOps = R"([{"name": "j", "description": "d"}])";
constexpr const char* kYamlOps = "operations:\n  - {name: y, description: d}\n";

TEST_F(CatalogLoadTest, ReaderChosenByExactJsonEnding) {
  struct Case {
    std::string file;
    std::string text;
    std::optional<std::string> op;  // none: loading fails
  };
  // In the array form the outer array is the record and its first element the operation list. A
  // bare list puts an operation object where that list is expected, so it fails. The unknown
  // "owner" member is tolerated, while text after the closing brace is not.
  const std::vector<Case> cases = {
      {"ops.json", std::string(R"({"operations": )") + kJsonOps + ", \"owner\": 1}", "j"},
      {"ops.json", std::string("[") + kJsonOps + "]", "j"},  // the record's array form
      {"ops.json", kJsonOps, std::nullopt},                  // a bare array of operations
      {"ops.json", "[]", std::nullopt},
      {"ops.json", std::string(R"({"operations": )") + kJsonOps + "} x", std::nullopt},
      {"ops.JSON", kYamlOps, "y"},  // upper case: YAML
      {"ops.yaml", kYamlOps, "y"},
      {"json", kYamlOps, "y"},  // shorter than ".json"
      {"ops.yaml", "- {name: y, description: d}\n", std::nullopt},
      {"ops.yaml", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    auto cat = load_plan_catalog(planner_with(write(c.file, c.text)));
    if (!c.op) {
      EXPECT_FALSE(cat.ok());
      continue;
    }
    // Must be an ASSERT: the lines below dereference the result. The streamed error is evaluated
    // only when the check fails, so it is not touched on success.
    ASSERT_TRUE(cat.ok()) << cat.error().chain_text();
    ASSERT_EQ(cat->operations.size(), 1u);
    EXPECT_EQ(cat->operations[0].name, *c.op);
  }
}

TEST_F(CatalogLoadTest, BareArrayFailsWithTheReaderMessage) {
  auto cat = load_plan_catalog(planner_with(write("ops.json", kJsonOps)));
  ASSERT_FALSE(cat.ok());
  EXPECT_EQ(cat.error().message(), "parsing " + dir_ + "/ops.json");
  // The outer message gives the file and the root cause keeps the reader's own complaint, so both
  // ends of the chain are checked.
  EXPECT_NE(cat.error().root_cause().find("expected a sequence"), std::string::npos) << cat.error().chain_text();
}

TEST_F(CatalogLoadTest, InlineFirstValuesFilesMergedPatternsAnchored) {
  // Covers CRLF, an empty line, a comment, a line of blanks, and a padded last line with no
  // newline; EU, US and CH remain.
  std::string values = write("regions.txt", "EU\r\nUS\n\n# comment\n   \t\n  CH  ");
  PlannerConfig p = planner_with(write("ops.yaml", "operations:\n"
                                                   "  - name: lookup\n    description: file\n    params:\n"
                                                   "      zip: {pattern: '[0-9]{5}'}\n"
                                                   "      region: {values: [JP], values_file: '" + values + "'}\n"));
  PlanOperation inline_op;
  inline_op.name = "lookup";
  inline_op.description = "inline";
  inline_op.params["zip"].pattern = "[a-z]+";
  p.operations.push_back(inline_op);

  auto cat = load_plan_catalog(p);
  ASSERT_TRUE(cat.ok()) << cat.error().chain_text();
  ASSERT_EQ(cat->operations.size(), 2u);  // same name twice stays twice
  EXPECT_EQ(cat->operations[0].description, "inline");
  // Values listed in the operation come first, then those of its file in file order.
  EXPECT_EQ(cat->operations[1].params.at("region").values, (std::vector<std::string>{"JP", "EU", "US", "CH"}));
  // The stored config equals the one passed in: operations merged from the file are not written
  // back into it.
  EXPECT_EQ(cat->config, p);

  // Patterns are looked up by operation and parameter name, so two operations called "lookup"
  // share one entry and the later one wins.
  const re2::RE2* zip = cat->pattern("lookup", "zip");  // the file's replaced the inline one
  ASSERT_NE(zip, nullptr);
  EXPECT_TRUE(RE2::FullMatch("12345", *zip));
  // PartialMatch would find five digits inside "a12345" if the compiled pattern were not anchored
  // itself. "abc" would match the inline [a-z]+, so its refusal shows that pattern is gone.
  EXPECT_FALSE(RE2::PartialMatch("a12345", *zip));
  EXPECT_FALSE(RE2::PartialMatch("123456", *zip));
  EXPECT_FALSE(RE2::PartialMatch("abc", *zip));
  EXPECT_EQ(cat->pattern("lookup", "region"), nullptr);
}

TEST_F(CatalogLoadTest, AllOrNothing) {
  PlannerConfig missing_values = planner_with(std::nullopt);
  PlanOperation op;
  op.name = "o";
  op.description = "d";
  op.params["x"].values_file = dir_ + "/nope.txt";
  missing_values.operations.push_back(op);
  auto a = load_plan_catalog(missing_values);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().chain_text(), "reading " + dir_ + "/nope.txt: No such file or directory (os error 2)");

  PlannerConfig bad_pattern = planner_with(std::nullopt);
  // Resetting the parameter drops the missing values_file, leaving the unclosed "(" as the one
  // reason to fail.
  op.params["x"] = PlanParam{};
  op.params["x"].pattern = "(";
  bad_pattern.operations.push_back(op);
  auto b = load_plan_catalog(bad_pattern);
  EXPECT_FALSE(b.ok());

  // The byte 0xff never occurs in UTF-8. The error says "reading", not "parsing", so the text is
  // refused before the YAML reader sees it.
  auto c = load_plan_catalog(planner_with(write("bad.yaml", "operations: [\xff]\n")));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().chain_text(), "reading " + dir_ + "/bad.yaml: stream did not contain valid UTF-8");

  auto empty = load_plan_catalog(planner_with(std::nullopt));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->operations.empty());
}

// The catalog and its values files are read only as regular files within the
// cap: a device or a pipe is refused at once (it could never end or block the
// start), as is a file over the cap, with the lane off as for any unreadable
// file.
TEST_F(CatalogLoadTest, OnlyRegularFilesWithinTheCap) {
  const std::string fifo = dir_ + "/fifo";
  // Nothing ever opens the write end, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = write("big.yaml", kYamlOps);  // 42 bytes
  const std::string values = write("values.txt", "EU\nUS\n");
  struct Case {
    std::string catalog;        // empty: none
    std::string values_file;    // empty: none
    size_t cap;
    std::string error;          // empty: loads
  };
  // The cap is inclusive: the 42-byte catalog loads at 42 and fails at 41, and the 6-byte values
  // file behaves the same at 6 and 5.
  const Case cases[] = {
      {"/dev/zero", "", kMaxCatalogFileBytes, "not a regular file"},
      {fifo, "", kMaxCatalogFileBytes, "not a regular file"},
      {dir_, "", kMaxCatalogFileBytes, "Is a directory (os error 21)"},
      {big, "", 41, "file is larger than 41 bytes"},
      {big, "", 42, ""},
      {"", "/dev/zero", kMaxCatalogFileBytes, "not a regular file"},
      {"", fifo, kMaxCatalogFileBytes, "not a regular file"},
      {"", values, 5, "file is larger than 5 bytes"},
      {"", values, 6, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog + " | " + c.values_file + " | " + std::to_string(c.cap));
    PlannerConfig p = planner_with(c.catalog.empty() ? std::nullopt : std::optional<std::string>(c.catalog));
    if (!c.values_file.empty()) {
      PlanOperation op;
      op.name = "o";
      op.description = "d";
      op.params["region"].values_file = c.values_file;
      p.operations.push_back(op);
    }
    auto cat = load_plan_catalog(p, c.cap);
    if (c.error.empty()) {
      EXPECT_TRUE(cat.ok()) << cat.error().message();
    } else {
      ASSERT_FALSE(cat.ok());
      // The file that failed is named, the catalog's or a values file's.
      const std::string named = c.catalog.empty() ? c.values_file : c.catalog;
      EXPECT_EQ(cat.error().chain_text(), "reading " + named + ": " + c.error);
    }
  }
}

TEST(ListFile, LinesTrimmedOfUnicodeWhiteSpace) {
  // The literal is split before "b" because b is a hex digit and would otherwise be taken into the
  // \xA0 escape. The bytes are a no-break space and an ideographic space; "# d" counts as a
  // comment despite its indent.
  EXPECT_EQ(split_list_text("a\n\xC2\xA0" "b\xE3\x80\x80\r\n#c\n  # d\n\ne"),
            (std::vector<std::string>{"a", "b", "e"}));
  EXPECT_EQ(split_list_text("x y \n"), (std::vector<std::string>{"x y"}));
  EXPECT_TRUE(split_list_text("").empty());
}

TEST(ExamplesIndex, RowsInOperationThenUnsupportedOrder) {
  PlanOperation a, b;
  a.name = "a";
  a.examples = {"a1", "a2"};
  b.name = "b";
  b.examples = {"b1", "b2"};
  auto rows = build_examples_index({"u1"}, {a, b});
  // The unsupported question is the first argument but comes last in the rows, labelled
  // "UNSUPPORTED" in place of an operation name.
  const std::vector<TrainingRow> expected = {
      {"a1", "a"}, {"a2", "a"}, {"b1", "b"}, {"b2", "b"}, {"u1", "UNSUPPORTED"}};
  EXPECT_EQ(rows, expected);
  EXPECT_TRUE(build_examples_index({}, {}).empty());
}

}  // namespace
}  // namespace zelph
