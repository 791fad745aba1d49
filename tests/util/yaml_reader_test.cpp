// The typed YAML reader: every reading rule through a small test-only record
// tree, one snippet per row with the value or the exact message.
#include "util/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>

#include "api/intent.hpp"
#include "util/yaml_scalar.hpp"

namespace zelph {
namespace {

// The enumerators stand in the same order as the spellings in EnumTraits<Kind>, so a change to one
// list needs the same change in the other.
enum class Kind { Chat, Embedding };
// A one-value enumeration, needed for the message form with a single name: "expected `only`", with
// neither "or" nor "one of" in it.
enum class Only { Only };

// Stands for one entry of `models`. Keys marked required in RecordTraits<TModel> must be present;
// for the others the initializers here are what a missing key leaves behind, so changing one
// changes what the tests expect.
struct TModel {
  std::string name;
  Kind kind = Kind::Chat;
  Tier tier = Tier::Fast;
  // The narrow type is deliberate: 4294967295 must be read and 4294967296 must be refused as out
  // of range for u32, although it is a good integer.
  uint32_t window = 0;
  // Empty, `~` and `NULL` values leave this without a value, while a quoted empty text is refused
  // as a string where u64 is expected.
  std::optional<uint64_t> timeout;
  std::vector<std::string> tags;
  bool routable = true;
  double price = 0;
  std::optional<uint64_t> slots;
  std::optional<Only> only;
};

// Both numbers have the same C++ type, but `queue` is read with AsUsize, so its messages say
// "expected usize" where those of `retention_days` say "expected u64".
struct TStore {
  std::string path;
  uint64_t retention_days = 30;
  uint64_t queue = 50000;
};

// No field of the root is required, so `{}` and even an empty text give a default TRoot, and a
// test document can hold just the keys it is about.
struct TRoot {
  std::map<std::string, std::string> providers;
  std::vector<TModel> models;
  std::optional<TStore> store;
  std::map<Intent, Tier> intents;
  // Unlike the std::map fields, this keeps the order of the document, which the tests check
  // through `entries`.
  yaml::OrderedMap<std::string, uint64_t> ordered;
  uint64_t counted = 0;
};

// Reads a value of any shape by adding its leaves to `n`, calling itself for nested sequences:
// `[[a, b], [c, [d]]]` gives 4. Since it walks through the reader at every level, it is also the
// way the tests reach the depth and repetition limits.
yaml::Status count_leaves(yaml::Reader& r, uint64_t& n) {
  const yaml::Node* node = nullptr;
  // Resolving comes before the look at the kind, so that an alias such as `*a9` is entered as the
  // sequence it names and not counted as one leaf.
  ZELPH_YAML_TRY(r.resolve(node));
  if (node->kind == yaml::NodeKind::Sequence) {
    // The lambda holds `n` by reference, so nested calls add to one total; a failure inside an
    // item is returned to the caller as it is.
    return yaml::read_sequence(r, "a sequence", [&n](yaml::Reader& item) { return count_leaves(item, n); });
  }
  // Whatever is not a sequence counts once, a mapping included, however much it holds.
  ++n;
  return std::nullopt;
}

}  // namespace
}  // namespace zelph

namespace zelph::yaml {
// These specializations belong to the templates' own namespace, which is why the unnamed namespace
// is closed above and reopened below. They must come before error_of and value_of, whose
// from_yaml<TRoot> calls use them.
template <>
struct EnumTraits<Kind> {
  // Messages list the names in this order: "expected `chat` or `embedding`".
  static constexpr std::array<std::string_view, 2> names = {"chat", "embedding"};
};
template <>
struct EnumTraits<Only> {
  static constexpr std::array<std::string_view, 1> names = {"only"};
};
template <>
struct RecordTraits<TModel> {
  // This text appears in messages about a wrong shape, as in "expected struct TModel".
  static constexpr std::string_view name = "TModel";
  // The order of entries decides which missing key is reported: an entry with just `window` lacks
  // both `name` and `tier`, and `name` is the one named. A key that is not in this table is
  // skipped without an error.
  static constexpr std::array fields = {
      required<&TModel::name>("name"),       field<&TModel::kind>("kind"),
      required<&TModel::tier>("tier"),       required<&TModel::window>("window"),
      field<&TModel::timeout>("timeout"),    field<&TModel::tags>("tags"),
      field<&TModel::routable>("routable"),  field<&TModel::price>("price"),
      field<&TModel::slots, AsUsize>("slots"), field<&TModel::only>("only"),
  };
};
template <>
struct RecordTraits<TStore> {
  static constexpr std::string_view name = "TStore";
  // With `path` as the one required key, `store: {}` fails but `store: {path: p}` succeeds and
  // keeps the defaults of TStore.
  static constexpr std::array fields = {
      required<&TStore::path>("path"),
      field<&TStore::retention_days>("retention_days"),
      field<&TStore::queue, AsUsize>("queue"),
  };
};
template <>
struct RecordTraits<TRoot> {
  static constexpr std::string_view name = "TRoot";
  // `counted` goes through count_leaves instead of the reader chosen by the field's type, so it
  // accepts nested sequences although the field is a number.
  static constexpr std::array fields = {
      field<&TRoot::providers>("providers"), field<&TRoot::models>("models"),
      field<&TRoot::store>("store"),         field<&TRoot::intents>("intents"),
      field<&TRoot::ordered>("ordered"),     field_with<&TRoot::counted, &count_leaves>("counted"),
  };
};
}  // namespace zelph::yaml

namespace zelph {
namespace {

// Success becomes the text "<ok>", so that a test can compare either outcome with one EXPECT_EQ.
std::string error_of(std::string_view text) {
  auto r = yaml::from_yaml<TRoot>(text);
  return r.ok() ? std::string("<ok>") : r.error().message();
}

// A failed read is recorded as a test failure and a default TRoot is returned, so the caller goes
// on. An ASSERT could not be used here, because it needs a function that returns void.
TRoot value_of(std::string_view text) {
  auto r = yaml::from_yaml<TRoot>(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error().message());
  return r.ok() ? *r : TRoot{};
}

// One model entry around a line of keys.
std::string model(const std::string& extra) { return "models:\n  - name: m\n    tier: fast\n    window: 1\n    " + extra + "\n"; }

TEST(YamlReader, ErrorTexts) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      // Missing field: path of the record, position where its mapping starts.
      {"models:\n  - name: a\n    tier: fast\n    window: 1\n  - name: b\n    window: 2\n",
       "models[1]: missing field `tier` at line 5 column 5"},
      {"models:\n  - {}\n", "models[0]: missing field `name` at line 2 column 5"},
      {"models:\n  -\n", "models[0]: missing field `name` at line 2 column 4"},
      // Required keys are tested in declared order.
      {"models:\n  - window: 1\n", "models[0]: missing field `name` at line 2 column 5"},
      {"store: {}\n", "store: missing field `path` at line 1 column 8"},
      {"store:\n  path: p\n  path: q\n", "store: duplicate field `path` at line 2 column 3"},
      // Numbers.
      {"store:\n  path: p\n  retention_days: \"30\"\n",
       "store.retention_days: invalid type: string \"30\", expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days: 030\n",
       "store.retention_days: invalid type: string \"030\", expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days: -1\n",
       "store.retention_days: invalid type: integer `-1`, expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days: 1.5\n",
       "store.retention_days: invalid type: floating point `1.5`, expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days: 1e20\n",
       "store.retention_days: invalid type: floating point `100000000000000000000.0`, expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days: 18446744073709551616\n",
       "store.retention_days: invalid type: integer `18446744073709551616` as u128, expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days: 1_000\n",
       "store.retention_days: invalid type: string \"1_000\", expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  retention_days:\n",
       "store.retention_days: invalid type: unit value, expected u64 at line 3 column 18"},
      {"store:\n  path: p\n  retention_days: ~\n",
       "store.retention_days: invalid type: unit value, expected u64 at line 3 column 19"},
      {"store:\n  path: p\n  queue: true\n", "store.queue: invalid type: boolean `true`, expected usize at line 3 column 10"},
      {"models:\n  - name: m\n    tier: fast\n    window: 4294967296\n",
       "models[0].window: invalid value: integer `4294967296`, expected u32 at line 4 column 13"},
      {model("price: \"3\""), "models[0].price: invalid type: string \"3\", expected f64 at line 5 column 12"},
      {model("price: 1e400"), "models[0].price: invalid type: string \"1e400\", expected f64 at line 5 column 12"},
      {model("price: 0x10"), "models[0].price: invalid type: integer `16`, expected f64 at line 5 column 12"},
      // Booleans: six spellings only.
      {model("routable: yes"), "models[0].routable: invalid type: string \"yes\", expected a boolean at line 5 column 15"},
      {model("routable: on"), "models[0].routable: invalid type: string \"on\", expected a boolean at line 5 column 15"},
      {model("routable: 'true'"),
       "models[0].routable: invalid type: string \"true\", expected a boolean at line 5 column 15"},
      {model("routable: 1"), "models[0].routable: invalid type: integer `1`, expected a boolean at line 5 column 15"},
      // Optional values: a quoted empty text is a value.
      {model("timeout: ''"), "models[0].timeout: invalid type: string \"\", expected u64 at line 5 column 14"},
      // Lists, maps, records of the wrong shape.
      {model("tags: ~"), "models[0].tags: invalid type: unit value, expected a sequence at line 5 column 11"},
      {model("tags: a"), "models[0].tags: invalid type: string \"a\", expected a sequence at line 5 column 11"},
      {model("tags: [[a]]"), "models[0].tags[0]: invalid type: sequence, expected a string at line 5 column 12"},
      {"models: ~\n", "models: invalid type: unit value, expected a sequence at line 1 column 9"},
      {"providers: [a]\n", "providers: invalid type: sequence, expected a map at line 1 column 12"},
      {"providers: {a: {b: c}}\n", "providers.a: invalid type: map, expected a string at line 1 column 16"},
      {"models:\n  - [a]\n", "models[0]: invalid type: sequence, expected struct TModel at line 2 column 5"},
      {"store: 5\n", "store: invalid type: integer `5`, expected struct TStore at line 1 column 8"},
      {"store: '~'\n", "store: invalid type: string \"~\", expected struct TStore at line 1 column 8"},
      {"models:\n  - ''\n", "models[0]: invalid type: string \"\", expected struct TModel at line 2 column 5"},
      {"store: {[a]: 1}\n", "store: invalid type: sequence, expected field identifier at line 1 column 9"},
      // Enumerations: one name, two names, three or more.
      {model("kind: Chat"), "models[0].kind: unknown variant `Chat`, expected `chat` or `embedding` at line 5 column 11"},
      {model("only: x"), "models[0].only: unknown variant `x`, expected `only` at line 5 column 11"},
      {model("kind: ~"), "models[0].kind: unknown variant `~`, expected `chat` or `embedding` at line 5 column 11"},
      {model("kind:"), "models[0].kind: unknown variant ``, expected `chat` or `embedding` at line 5 column 10"},
      {model("kind: [chat]"),
       "models[0].kind: invalid type: sequence, expected a YAML tag starting with '!' at line 5 column 11"},
      {model("kind: {chat: ~}"),
       "models[0].kind: invalid type: map, expected a YAML tag starting with '!' at line 5 column 11"},
      {model("kind: !Chat"), "models[0].kind: unknown variant `Chat`, expected `chat` or `embedding` at line 5 column 11"},
      {model("kind: !chat x"), "models[0].kind: invalid value: string \"x\", expected null at line 5 column 11"},
      {"intents:\n  lookup: Balanced\n",
       "intents.lookup: unknown variant `Balanced`, expected one of `fast`, `balanced`, `reasoning` at line 2 column 11"},
      {"intents:\n  multi-hop: fast\n",
       "intents: unknown variant `multi-hop`, expected one of `lookup`, `extraction`, `summarization`, `synthesis`, "
       "`reasoning`, `multi_hop`, `code`, `chitchat` at line 2 column 3"},
      // Strings in messages are escaped.
      {model("price: \"a\\\"b\\\\c\\td\\u0001\""),
       "models[0].price: invalid type: string \"a\\\"b\\\\c\\td\\u{1}\", expected f64 at line 5 column 12"},
      // Anchors: an alias reads as the node it names, errors sit at that node.
      {"store: &s {path: p, queue: x}\nmodels:\n  - *s\n",
       "store.queue: invalid type: string \"x\", expected usize at line 1 column 28"},
      {"models: [*nothing]\n", "unknown anchor at line 1 column 10"},
      // A path at the root: a value of a key that is not a plain scalar.
      {"? [a]\n: 1\n", "invalid type: sequence, expected field identifier at line 1 column 3"},
      // Syntax errors: the reader's own text; what came before wins.
      {"store: {path: p, queue: x}\nmodels: [\n",
       "store.queue: invalid type: string \"x\", expected usize at line 1 column 25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.yaml), c.message) << c.yaml;
  }
}

// One document covers the accepted forms. The type of the target decides how a plain scalar is
// read: `~` is null for `timeout` but the text "~" for `name`. `unknown` and `<<` are not declared
// for TModel and pass without an error.
TEST(YamlReader, Values) {
  TRoot r = value_of(
      "providers: {a: x, b: '1', a: y}\n"
      "models:\n"
      "  - name: 0123\n"
      "    tier: balanced\n"
      "    window: 4294967295\n"
      "    timeout: 0x1e\n"
      "    tags: &t [a, b]\n"
      "    routable: FALSE\n"
      "    price: 3\n"
      "    slots: +0o17\n"
      "    kind: !embedding\n"
      "    only: !only ~\n"
      "    unknown: {deep: [1, 2, {x: *t}]}\n"
      "    <<: {name: other}\n"
      "  - {name: ~, tier: !reasoning , window: 0b101, tags: *t, timeout: ~, price: -.Inf}\n"
      "  - {name: true, tier: fast, window: 0, tags: , timeout: NULL, price: .nan}\n"
      "  - {name: , tier: fast, window: 0, timeout: , price: 1.5e3}\n"
      "store:\n"
      "ordered: {z: 1, a: 2, z: 3}\n"
      "Store: {path: ignored}\n");
  // A repeated key in a map is no error, unlike one in a record: the later value `y` replaces `x`.
  EXPECT_EQ(r.providers, (std::map<std::string, std::string>{{"a", "y"}, {"b", "1"}}));
  ASSERT_EQ(r.models.size(), 4u);
  const TModel& m = r.models[0];
  // A string target keeps the scalar's text, so the leading zero survives.
  EXPECT_EQ(m.name, "0123");
  EXPECT_EQ(m.tier, Tier::Balanced);
  EXPECT_EQ(m.window, 4294967295u);
  // 0x1e is 1 * 16 + 14 = 30.
  EXPECT_EQ(m.timeout, 30u);
  EXPECT_EQ(m.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(m.routable);
  EXPECT_EQ(m.price, 3.0);
  // A plus sign may stand before a base prefix: 0o17 is 1 * 8 + 7 = 15.
  EXPECT_EQ(m.slots, 15u);
  // A tag alone can name the variant. `!only ~` works as well, since a null may follow the tag;
  // other content, as in `!chat x`, is refused.
  EXPECT_EQ(m.kind, Kind::Embedding);
  EXPECT_EQ(m.only, Only::Only);
  EXPECT_EQ(r.models[1].name, "~");
  EXPECT_EQ(r.models[1].tier, Tier::Reasoning);
  EXPECT_EQ(r.models[1].window, 5u);
  // The alias `*t` reads the list anchored in the first model.
  EXPECT_EQ(r.models[1].tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.models[1].timeout, std::nullopt);
  EXPECT_TRUE(std::isinf(r.models[1].price) && r.models[1].price < 0);
  EXPECT_TRUE(r.models[1].routable);
  EXPECT_EQ(r.models[1].kind, Kind::Chat);
  EXPECT_EQ(r.models[2].name, "true");
  // An absent value gives an empty list here, whereas an explicit `~` for `tags` is an error in
  // ErrorTexts.
  EXPECT_TRUE(r.models[2].tags.empty());
  EXPECT_EQ(r.models[2].timeout, std::nullopt);
  EXPECT_TRUE(std::isnan(r.models[2].price));
  EXPECT_EQ(r.models[3].name, "");
  EXPECT_EQ(r.models[3].timeout, std::nullopt);
  EXPECT_EQ(r.models[3].price, 1500.0);
  // `store:` without a value leaves the optional empty. Keys are case-sensitive, so `Store` is an
  // undeclared key and does not fill it.
  EXPECT_FALSE(r.store.has_value());
  ASSERT_EQ(r.ordered.entries.size(), 2u);
  // The repeated `z` keeps its first place but takes its last value, 3.
  EXPECT_EQ(r.ordered.entries[0], (std::pair<std::string, uint64_t>{"z", 3}));
  EXPECT_EQ(r.ordered.entries[1], (std::pair<std::string, uint64_t>{"a", 2}));
}

TEST(YamlReader, OptionalRecordAndNullForms) {
  // The last two texts have no `store` key at all and must end the same way as the null spellings.
  for (const char* text : {"store:\n", "store: ~\n", "store: null\n", "store: Null\n", "store: NULL\n",
                           "store: !!null ~\n", "{}\n", ""}) {
    EXPECT_FALSE(value_of(text).store.has_value()) << text;
  }
  TRoot r = value_of("store: {path: p}\n");
  ASSERT_TRUE(r.store.has_value());
  EXPECT_EQ(r.store->retention_days, 30u);
  EXPECT_EQ(r.store->queue, 50000u);
  // The same number in five spellings: 0o36 is 3 * 8 + 6 and 0b11110 is 16 + 8 + 4 + 2.
  for (const char* text : {"0x1e", "+30", "0o36", "0b11110", "30"}) {
    TRoot t = value_of(std::string("store: {path: p, retention_days: ") + text + "}\n");
    EXPECT_EQ(t.store->retention_days, 30u) << text;
  }
}

TEST(YamlReader, Documents) {
  // A leading `---` or a closing `...` does not start another document.
  EXPECT_EQ(error_of("---\nstore: {path: p}\n"), "<ok>");
  EXPECT_EQ(error_of("store: {path: p}\n...\n"), "<ok>");
  // A second `---` is enough, even with nothing after it. In the last text the second document is
  // also broken, yet the message is still the one about several documents.
  for (const char* text : {"store: {path: p}\n---\n", "store: {path: p}\n---\nstore: {path: q}\n",
                           "---\na: 1\n--- x\n", "a: 1\n---\n[\n"}) {
    EXPECT_EQ(error_of(text), "deserializing from YAML containing more than one document is not supported") << text;
  }
  // The first document's own failure is reported before a second document.
  EXPECT_EQ(error_of("store: 1\n---\n"), "store: invalid type: integer `1`, expected struct TStore at line 1 column 8");
  // At the root there is no path to name, and these messages carry no position either. An explicit
  // null is refused, although an empty text is accepted for the same type.
  EXPECT_EQ(error_of("~"), "invalid type: unit value, expected struct TRoot");
  EXPECT_EQ(error_of("[]"), "invalid type: sequence, expected struct TRoot");
  EXPECT_EQ(error_of("models: [\n"),
            "did not find expected node content at line 2 column 1, while parsing a flow node");
  // A string has no fields to leave at their defaults, so here the empty text is an error.
  EXPECT_EQ(yaml::from_yaml<std::string>("").error().message(), "EOF while parsing a value");
}

TEST(YamlReader, UntrustedInputBounds) {
  // Exponential alias expansion stops early.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Every list holds ten aliases to the list before it, so ten short lines stand for 10^10 leaves
  // under `a9`.
  for (int i = 1; i < 10; ++i) {
    laughs += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) laughs += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    laughs += "]\n";
  }
  // `counted` makes the reader follow the aliases; without that key nothing asks for them.
  EXPECT_EQ(error_of(laughs + "counted: *a9\n"), "repetition limit exceeded");
  // Undeclared values are skipped without expanding them.
  EXPECT_EQ(error_of(laughs), "<ok>");
  // Deep nesting: skipped when undeclared, refused past 128 levels when read,
  // and past 1000 levels anywhere (the scanner's cost grows with the depth).
  auto nest = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The root mapping is a level too, so 999 brackets reach exactly the 1000 that are allowed.
  EXPECT_EQ(error_of("other: " + nest(999) + "\n"), "<ok>");
  // The first bracket is at column 8, so column 1007 holds the 1000th, which is level 1001 with
  // the root mapping.
  EXPECT_EQ(error_of("other: " + nest(100000) + "\n"), "recursion limit exceeded at line 1 column 1007");
  // The first bracket is at column 10, so column 137 holds the 128th, one level too many once the
  // root mapping is counted.
  EXPECT_EQ(error_of("counted: " + std::string(200, '[') + std::string(200, ']') + "\n"),
            "recursion limit exceeded at line 1 column 137");
  // The list contains itself, so following the alias would never end; the depth limit stops it,
  // and the position is that of the anchored node.
  EXPECT_EQ(error_of("counted: &r [*r]\n"), "recursion limit exceeded at line 1 column 10");
  EXPECT_EQ(value_of("counted: [[a, b], [c, [d]]]\n").counted, 4u);
}

TEST(YamlScalar, FloatTextAndForms) {
  // The text is written without an exponent, a whole number gets `.0`, and the sign of a zero is
  // kept.
  EXPECT_EQ(yaml::describe_float(1.0), "floating point `1.0`");
  EXPECT_EQ(yaml::describe_float(1e-7), "floating point `0.0000001`");
  EXPECT_EQ(yaml::describe_float(-0.0), "floating point `-0.0`");
  EXPECT_EQ(yaml::describe_float(0.1), "floating point `0.1`");
  EXPECT_EQ(yaml::describe_float(123.456), "floating point `123.456`");
  EXPECT_EQ(yaml::describe_float(HUGE_VAL), "floating point `inf`");
  EXPECT_EQ(yaml::float_text(std::nan("")), "NaN");
  for (const char* ok : {"1", "-1", "+1.5", ".5", "5.", "1e5", "1E-5", ".inf", "+.Inf", "-.INF", ".NaN"}) {
    EXPECT_TRUE(yaml::parse_float(ok).has_value()) << ok;
  }
  // Several of these would pass C's strtod, such as `inf`, `nan`, `0x1p3` and the leading space;
  // YAML's special values need their dot.
  for (const char* bad : {".", "e5", "1e", "inf", "nan", "++1", "+-1", "0x1p3", "1,5", " 1"}) {
    EXPECT_FALSE(yaml::parse_float(bad).has_value()) << bad;
  }
  // A leading zero makes the text no number, which is why `030` is reported as a string in
  // ErrorTexts. Base prefixes are lower case, and a sign may not follow them.
  for (const char* bad : {"00", "01", "+01", "0x", "0x+1", "-1", "1.0", "1e3", "", "+", "0X1"}) {
    EXPECT_FALSE(yaml::parse_unsigned(bad).has_value()) << bad;
  }
  // A single zero is exempt from the rule against leading zeros.
  EXPECT_EQ(yaml::parse_unsigned("0"), 0u);
  EXPECT_EQ(yaml::parse_unsigned("0xFF"), 255u);
  // The largest 64-bit value is still read; one more must give no value and not wrap round to 0.
  EXPECT_EQ(yaml::parse_unsigned("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(yaml::parse_unsigned("18446744073709551616").has_value());
}

}  // namespace
}  // namespace zelph
