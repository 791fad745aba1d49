// Front-matter splitting and reading of prompt metadata.
#include "prompts/prompt.hpp"

#include <gtest/gtest.h>

namespace zelph {
namespace {

// A front of nullopt means that no block was found; the body is then the whole text minus any
// byte-order marks at its start. Marks further in are left alone.
TEST(SplitFrontMatter, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> front;
    std::string body;
  };
  // The three UTF-8 bytes of the byte-order mark U+FEFF.
  const std::string bom = "\xEF\xBB\xBF";
  // The opening fence is three dashes at the start, and the rest of that line belongs to the
  // block: "----" leaves "-". The block ends at the first line feed followed by three dashes, so a
  // CRLF block keeps its last \r. Breaks after the closing fence are dropped, but a space stops
  // that, as in "--- \n x".
  const Case cases[] = {
      {"", std::nullopt, ""},
      {"--", std::nullopt, "--"},
      {"---", std::nullopt, "---"},
      {"Just text.\n", std::nullopt, "Just text.\n"},
      {bom + bom + "Just text.", std::nullopt, "Just text."},
      {"a" + bom, std::nullopt, "a" + bom},
      {"---\nzelphgw:\n  tier: fast\n---\nBe brief.\n", "zelphgw:\n  tier: fast", "Be brief.\n"},
      {"---\nzelphgw:\n  tier: fast\n---\nBe brief.", "zelphgw:\n  tier: fast", "Be brief."},
      {bom + "---\nk: v\n---\nbody\n", "k: v", "body\n"},
      {"---\r\nzelphgw:\r\n  tier: fast\r\n---\r\nBe brief.\r\n", "zelphgw:\r\n  tier: fast\r", "Be brief.\r\n"},
      // An empty block: after the breaks under the opening fence are dropped,
      // the second fence has no line feed before it.
      {"---\n---\nbody\n", std::nullopt, "---\n---\nbody\n"},
      {"---\n\r\n---\nbody\n", std::nullopt, "---\n\r\n---\nbody\n"},
      {"---\ntitle: x\nno closing line\n", std::nullopt, "---\ntitle: x\nno closing line\n"},
      {bom + "---\ntitle: x\n", std::nullopt, "---\ntitle: x\n"},
      {"---\na: 1\n----word\nrest", "a: 1", "-word\nrest"},
      {"---\na: 1\n---word\n", "a: 1", "word\n"},
      {"---\n# only a comment\n---\n\n\r\nbody  \n\n", "# only a comment", "body  \n\n"},
      {"--- \na: 1\n---\nb", " \na: 1", "b"},
      {"---\n\n\na: 1\n--- \n x", "a: 1", " \n x"},
      {"---\na: 1\n---", "a: 1", ""},
      {"----\na: 1\n---\nb", "-\na: 1", "b"},
      {"text\n---\na: 1\n---\n", std::nullopt, "text\n---\na: 1\n---\n"},
      // Marks that open the body after the closing fence go too.
      {"---\nzelphgw: {tier: fast}\n---" + bom + "Hello\n", "zelphgw: {tier: fast}", "Hello\n"},
      {"---\na: 1\n---\r\n" + bom + bom + "Hello", "a: 1", "Hello"},
      {"---\na: 1\n---\nHel" + bom + "lo", "a: 1", "Hel" + bom + "lo"},
  };
  for (const auto& c : cases) {
    FrontMatterSplit s = split_front_matter(c.text);
    std::optional<std::string> front;
    // The parts are copied into strings so that both sides of the comparison have the same type
    // and print readably.
    if (s.front) front = std::string(*s.front);
    EXPECT_EQ(front, c.front) << c.text;
    EXPECT_EQ(std::string(s.body), c.body) << c.text;
  }
}

// Folds a parse into one string for the table: the error chain, "<default>" if nothing was set, or
// "<set>" if any field differs from its default. It does not tell which field.
std::string front_matter_outcome(std::string_view text) {
  auto r = parse_front_matter(text);
  if (!r.ok()) return r.error().chain_text();
  return r->zelphgw == PromptMeta{} ? "<default>" : "<set>";
}

// Separates input that counts as absent from input of the wrong type. An empty document or an
// empty zelphgw value gives the defaults, while a written ~ or null in the same place is an error.
TEST(ParseFrontMatter, DocumentAndKeyShapes) {
  struct Case {
    std::string yaml;
    std::string outcome;
  };
  const Case cases[] = {
      {"", "<default>"},
      {"  \n# a comment\n", "<default>"},
      {"---\n", "<default>"},
      {"---\r\nzelphgw:\r\n  tier: fast\r", "<set>"},
      {"title: Greeting\nauthor: [a, {b: c}]\n", "<default>"},
      {"zelphgw:\n", "<default>"},
      {"zelphgw: {}\n", "<default>"},
      {"zelphgw:\n  tier: fast\n", "<set>"},
      {"zelphgw: ~\n", "zelphgw: invalid type: unit value, expected struct PromptMeta at line 1 column 10"},
      {"zelphgw: null\n", "zelphgw: invalid type: unit value, expected struct PromptMeta at line 1 column 10"},
      {"zelphgw: fast\n", "zelphgw: invalid type: string \"fast\", expected struct PromptMeta at line 1 column 10"},
      {"zelphgw: [a]\n", "zelphgw: invalid type: sequence, expected struct PromptMeta at line 1 column 10"},
      {"zelphgw:\nzelphgw:\n", "duplicate field `zelphgw`"},
      {"~", "invalid type: unit value, expected struct FrontMatter"},
      {"Be brief and kind.\n", "invalid type: string \"Be brief and kind.\", expected struct FrontMatter"},
      {"- a\n", "invalid type: sequence, expected struct FrontMatter"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"zelphgw:\n  tier: quick\n",
       "zelphgw.tier: unknown variant `quick`, expected one of `fast`, `balanced`, `reasoning` at line 2 column 9"},
      {"zelphgw:\n  tier: Fast\n",
       "zelphgw.tier: unknown variant `Fast`, expected one of `fast`, `balanced`, `reasoning` at line 2 column 9"},
      {"zelphgw:\n  always: ~\n", "zelphgw.always: invalid type: unit value, expected a boolean at line 2 column 11"},
      {"zelphgw:\n  tags:\n  tags:\n", "zelphgw: duplicate field `tags` at line 2 column 3"},
  };
  // The YAML is printed on failure because many cases differ by just a few characters.
  for (const auto& c : cases) EXPECT_EQ(front_matter_outcome(c.yaml), c.outcome) << c.yaml;
}

// Also shows the accepted spellings: an enum value may be written as a YAML tag, a whole number is
// taken for the cost, and unknown keys are ignored both inside zelphgw and beside it.
TEST(ParseFrontMatter, ReadsEveryKey) {
  auto r = parse_front_matter(
      "zelphgw:\n"
      "  tier: reasoning\n"
      "  intent: !multi_hop\n"
      "  tags: [legal, eu]\n"
      "  max_latency_ms: 1500\n"
      "  max_cost_usd: 2\n"
      "  model: gpt-small\n"
      "  triggers: [contract, clause]\n"
      "  always: true\n"
      "  examples:\n"
      "    - What does clause 4 say?\n"
      "  unknown: {ignored: [1]}\n"
      "other: 1\n");
  ASSERT_TRUE(r.ok()) << r.error().chain_text();
  PromptMeta want;
  want.tier = Tier::Reasoning;
  want.intent = Intent::MultiHop;
  want.tags = {"legal", "eu"};
  want.max_latency_ms = 1500;
  // Written as the integer 2 in the YAML and read as floating point.
  want.max_cost_usd = 2.0;
  want.model = "gpt-small";
  want.triggers = {"contract", "clause"};
  want.always = true;
  want.examples = {"What does clause 4 say?"};
  EXPECT_EQ(r->zelphgw, want);

  // Inside zelphgw a null leaves tier, intent, model and tags at their defaults, in any of its
  // three spellings. The always key differs: the table above expects an error for it.
  auto nulls = parse_front_matter("zelphgw:\n  tier: ~\n  intent:\n  model: null\n  tags:\n");
  ASSERT_TRUE(nulls.ok()) << nulls.error().chain_text();
  EXPECT_EQ(nulls->zelphgw, PromptMeta{});
}

// Name and content go in byte for byte: nothing is escaped, and spaces at either end are kept. A
// line feed is added after the content even when it has one already.
TEST(AgentDefinition, ExactBytes) {
  EXPECT_EQ(agent_definition_text("agent", "role: helper\n"),
            "<agent_definition name=\"agent\">\nrole: helper\n\n</agent_definition>");
  EXPECT_EQ(agent_definition_text("e", ""), "<agent_definition name=\"e\">\n\n</agent_definition>");
  EXPECT_EQ(agent_definition_text("a\"<b>&", "  x  "), "<agent_definition name=\"a\"<b>&\">\n  x  \n</agent_definition>");
}

}  // namespace
}  // namespace zelph
