// Start-up validation of a parsed configuration: each check's message, their
// order (first failure wins) and the checks that ignore enabling switches.
#include "config/validate.hpp"

#include <gtest/gtest.h>

#include <string>

#include "config/load.hpp"

namespace zelph {
namespace {

// One provider "p" and one chat model "m"; each case appends its sections.
const std::string kBase =
    "providers: {p: {kind: openai}}\n"
    "models:\n"
    "  - {name: m, provider: p, model: x, tier: fast, context_window: 1}\n";

const std::string kEmbed = "  - {name: e, kind: embedding, provider: p, model: y, tier: fast, context_window: 1}\n";

const std::string kPlanner = "planner:\n  enabled: false\n  model: m\n  executor: {url: 'http://x'}\n";

// The first validation message for `yaml`, "<ok>" when it passes.
std::string first_failure(const std::string& yaml) {
  auto config = parse_config(yaml);
  if (!config.ok()) return "<parse> " + config.error().chain_text();
  auto r = validate_config(*config);
  if (r.ok()) return "<ok>";
  EXPECT_TRUE(r.error().causes().empty()) << yaml;
  return r.error().message();
}

TEST(ValidateConfig, EachCheckAndItsMessage) {
  struct Case {
    std::string yaml;
    std::string message;
  };
  const Case cases[] = {
      {kBase, "<ok>"},
      // 1: no models wins over everything else that is wrong.
      {"providers: {}\nmodels: []\nrouting: {rules: [{name: r}]}\n", "config has no models"},
      // 2: verifier look-up, also with confidence disabled.
      {kBase + "routing: {confidence: {enabled: false, verifier: M}}\n",
       "confidence.verifier 'M' is not a configured model"},
      {kBase + "routing: {confidence: {verifier: m}}\n", "<ok>"},
      // 3.1 to 3.3 per rule, each rule fully before the next.
      {kBase + "routing: {rules: [{name: r1, tier: fast}]}\n", "rule r1 has neither keywords nor a pattern"},
      {kBase + "routing: {rules: [{name: r1, any: [a]}]}\n", "rule r1 sets neither intent, tier nor respond_with_tool"},
      {kBase + "routing: {rules: [{name: r1, pattern: '(', any: []}]}\n",
       "rule r1 sets neither intent, tier nor respond_with_tool"},
      {kBase + "routing: {rules: [{name: r1, pattern: '(', tier: fast}]}\n",
       "rule r1 pattern: missing ): ("},
      {kBase + "routing: {rules: [{name: ok, any: [a], intent: chitchat}, {name: r2, pattern: '[', tier: fast}, {name: r3}]}\n",
       "rule r2 pattern: missing ]: ["},
      {kBase + "routing: {rules: [{name: r, any: [''], respond_with_tool: {name: t}}, {name: s, pattern: '', tier: fast}]}\n",
       "<ok>"},
      {kBase + "routing: {rules: [{name: r, pattern: '(?P<n>\\d+)(?i)x\\p{Greek}{2,3}', tier: fast}]}\n", "<ok>"},
      // 4.1, with the planner disabled.
      {kBase + "planner: {enabled: false, model: nope, executor: {url: u}}\n",
       "planner.model 'nope' is not a configured model"},
      // 4.2.1
      {kBase + kPlanner + "  operations: [{name: UNSUPPORTED, description: d}]\n",
       "planner operation needs a name other than UNSUPPORTED"},
      {kBase + kPlanner + "  operations: [{name: '', description: d}]\n",
       "planner operation needs a name other than UNSUPPORTED"},
      {kBase + kPlanner + "  operations: [{name: unsupported, description: d, params: {a: {}}}]\n", "<ok>"},
      // 4.2.2: type is case-sensitive; parameters in byte order, both tests
      // of one parameter before the next.
      {kBase + kPlanner + "  operations: [{name: op, description: d, params: {a: {type: String}}}]\n",
       "planner op.a: unknown type String"},
      {kBase + kPlanner + "  operations: [{name: op, description: d, params: {b: {type: x}, a: {type: y}}}]\n",
       "planner op.a: unknown type y"},
      {kBase + kPlanner + "  operations: [{name: op, description: d, params: {b: {type: x}, a: {pattern: '('}}}]\n",
       "planner op.a pattern: missing ): ("},
      {kBase + kPlanner + "  operations: [{name: op, description: d, params: {B: {type: x}, a: {type: enum}}}]\n",
       "planner op.B: unknown type x"},
      {kBase + kPlanner +
           "  operations: [{name: op, description: d, params: {a: {type: integer, pattern: '\\d+'}, "
           "b: {type: number}, c: {type: boolean}, d: {type: enum}, e: {type: string}}}]\n",
       "<ok>"},
      // 5: an empty value is no url, a quoted empty text is one.
      {kBase + "decisions: {engine: external}\n", "decisions.engine external needs decisions.url"},
      {kBase + "decisions:\n  engine: external\n  url:\n", "decisions.engine external needs decisions.url"},
      {kBase + "decisions: {engine: external, url: ''}\n", "<ok>"},
      {kBase + "decisions: {engine: native}\n", "<ok>"},
      // min_known_words is a share: both ends pass, anything outside (or NaN) fails
      {kBase + "decisions: {min_known_words: 0}\n", "<ok>"},
      {kBase + "decisions: {min_known_words: 1}\n", "<ok>"},
      {kBase + "decisions: {min_known_words: 1.5}\n",
       "decisions.min_known_words must be a share from 0 to 1, not 1.5"},
      {kBase + "decisions: {min_known_words: -0.1}\n",
       "decisions.min_known_words must be a share from 0 to 1, not -0.1"},
      {kBase + "decisions: {min_known_words: .nan}\n",
       "decisions.min_known_words must be a share from 0 to 1, not nan"},
      // 6, with the cache off.
      {kBase + "cache: {enabled: false, semantic: {embedding_model: e}}\n",
       "cache.semantic.embedding_model 'e' is not a configured model"},
      {kBase + "cache: {enabled: false, semantic: {embedding_model: m}}\n",
       "cache.semantic.embedding_model 'm' must have kind: embedding"},
      {kBase + kEmbed + "cache: {semantic: {embedding_model: e}}\n", "<ok>"},
      // 7: the second namesake is reported, even with an unknown provider;
      // a missing provider only after every earlier model passed.
      {kBase + "  - {name: m, provider: q, model: y, tier: fast, context_window: 1}\n", "duplicate model name m"},
      {kBase + "  - {name: n, provider: q, model: y, tier: fast, context_window: 1}\n"
               "  - {name: n, provider: p, model: y, tier: fast, context_window: 1}\n",
       "model n references unknown provider q"},
      {"providers: {}\nmodels:\n  - {name: m, provider: p, model: x, tier: fast, context_window: 1}\n",
       "model m references unknown provider p"},
      {"providers: {P: {kind: openai}}\nmodels:\n  - {name: m, provider: p, model: x, tier: fast, context_window: 1}\n",
       "model m references unknown provider p"},
      // Look-ups do not care about kind or routable.
      {kBase + kEmbed + "  - {name: h, provider: p, model: z, tier: fast, context_window: 1, routable: false}\n" +
           "routing: {confidence: {verifier: e}}\nplanner: {model: h, executor: {url: u}}\n",
       "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(first_failure(c.yaml), c.message) << c.yaml;
}

// Look-ups take the first model of a name and run before the duplicate check.
TEST(ValidateConfig, LookupsRunBeforeTheDuplicateCheck) {
  const std::string twins =
      "providers: {p: {kind: openai}}\n"
      "models:\n"
      "  - {name: t, provider: p, model: x, tier: fast, context_window: 1}\n"
      "  - {name: t, kind: embedding, provider: p, model: y, tier: fast, context_window: 1}\n";
  EXPECT_EQ(first_failure(twins + "routing: {confidence: {verifier: t}}\nplanner: {model: t, executor: {url: u}}\n"),
            "duplicate model name t");
  EXPECT_EQ(first_failure(twins + "cache: {semantic: {embedding_model: t}}\n"),
            "cache.semantic.embedding_model 't' must have kind: embedding");
  // The first namesake's unknown provider is seen before its duplicate.
  EXPECT_EQ(first_failure("providers: {}\n" + twins.substr(twins.find("models:"))),
            "model t references unknown provider p");
}

// Back-references and look-around are refused by the engine at compile time;
// the message keeps the fixed prefix and the engine's own text.
TEST(ValidateConfig, UnsupportedRegexConstructs) {
  struct Case {
    std::string pattern;
    std::string engine_text;
  };
  const Case cases[] = {
      {"(a)\\\\1", "invalid escape sequence: \\1"},
      {"a(?=b)", "invalid perl operator: (?="},
      {"a(?!b)", "invalid perl operator: (?!"},
      {"(?<=a)b", "invalid perl operator: (?<"},
      {"(?<!a)b", "invalid perl operator: (?<"},
      // Quoted as written, not in the engine's own named-group spelling.
      {"(?<a-b>x)", "invalid named capture group: (?<a-b>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_failure(kBase + "routing: {rules: [{name: r, pattern: \"" + c.pattern + "\", tier: fast}]}\n"),
              "rule r pattern: " + c.engine_text)
        << c.pattern;
    EXPECT_EQ(first_failure(kBase + kPlanner + "  operations: [{name: op, description: d, params: {p: {pattern: \"" +
                            c.pattern + "\"}}}]\n"),
              "planner op.p pattern: " + c.engine_text)
        << c.pattern;
  }
}

TEST(ValidateConfig, ShippedExamplePasses) {
  auto config = load_config(std::string(ZELPHGW_SOURCE_DIR) + "/examples/zelphgw.yaml");
  EXPECT_TRUE(config.ok()) << config.error().chain_text();
}

}  // namespace
}  // namespace zelph
