#include "native/select_prompts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "native/features.hpp"
#include "native/training.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace zelph {
namespace {

Prompt prompt(PromptMeta meta) { return Prompt{std::move(meta), "text"}; }

// billing and shipping trigger on words; house-style is always on; x, y, z
// are triggered by "alpha" (x and y twice).
PromptSet prompts() {
  PromptSet set;
  set.prompts["billing"] = prompt(PromptMeta{.tier = Tier::Reasoning,
                                             .tags = {"b", "c"},
                                             .max_cost_usd = 0.5,
                                             .triggers = {"Refund", "invoice"}});
  set.prompts["shipping"] = prompt(PromptMeta{.tier = Tier::Fast, .model = "m-ship", .triggers = {"parcel", ""}});
  set.prompts["house-style"] = prompt(PromptMeta{.tags = {"style"}, .triggers = {"refund"}, .always = true});
  set.prompts["x"] = prompt(PromptMeta{.triggers = {"alpha", "beta"}});
  set.prompts["y"] = prompt(PromptMeta{.triggers = {"alpha", "gamma"}});
  set.prompts["z"] = prompt(PromptMeta{.triggers = {"gamma"}});
  set.prompts["general"] = prompt(PromptMeta{.intent = Intent::Chitchat});
  return set;
}

RouteRequest request(std::string question, std::optional<std::string> prompt_field = std::nullopt) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user(std::move(question)));
  r.prompt = std::move(prompt_field);
  return r;
}

// A skill model that prefers `label` whatever the question.
NativeModel skill_model(const std::vector<std::string>& labels, const std::string& label, float weight,
                        std::vector<std::string> known = {}) {
  NativeModel m;
  m.labels = labels;
  for (const std::string& l : labels) {
    WeightTable t;
    if (l == label) t.emplace_back(native_feature_id("__bias__"), weight);
    m.weights.push_back(t);
  }
  for (const std::string& w : known) m.known_words.push_back(unigram_feature_id(w));
  std::sort(m.known_words.begin(), m.known_words.end());
  index_native_model(m);
  return m;
}

class SelectPromptsTest : public ::testing::Test {
 protected:
  // The copy's prompt field and folded values, "unchanged" when nothing was
  // copied, or the error.
  std::string select(const RouteRequest& req) {
    auto r = select_prompts(set, config, {}, skill, req);
    if (!r.ok()) return "error: " + r.error().message();
    if (!r->has_value()) return "unchanged";
    const RouteRequest& c = **r;
    std::string out = "prompt=" + c.prompt.value_or("-");
    if (c.tier) out += " tier=" + std::string(tier_name(*c.tier));
    if (c.intent) out += " intent=" + *intent_name(c.intent);
    if (c.model) out += " model=" + *c.model;
    if (c.max_cost_usd) out += " cost=" + std::to_string(*c.max_cost_usd).substr(0, 4);
    out += " tags=";
    for (const auto& t : c.tags) out += t + ",";
    return out;
  }
  PromptSet set = prompts();
  Config config;
  NativeModelCell skill;
};

TEST_F(SelectPromptsTest, NamedPromptsAndTheDefault) {
  config.prompts.auto_select = true;
  struct Case {
    std::optional<std::string> field;
    const char* want;
  } cases[] = {
      // a named prompt: only it, no always-on prompt, no trigger
      {"billing", "prompt=billing tier=reasoning cost=0.50 tags=b,c,"},
      {"shipping , ,billing", "prompt=shipping , ,billing tier=reasoning model=m-ship cost=0.50 tags=b,c,"},
      {"billing,shipping", "prompt=billing,shipping tier=fast model=m-ship cost=0.50 tags=b,c,"},
      {"", "unchanged"},
      {"Auto", R"(error: unknown prompt 'Auto'; known: ["billing", "general", "house-style", "shipping", "x", "y", "z"])"},
      {" billing, nope ", "error: unknown prompt 'nope'; known: [\"billing\", \"general\", \"house-style\", "
                          "\"shipping\", \"x\", \"y\", \"z\"]"},
  };
  for (const Case& c : cases) EXPECT_EQ(select(request("can I get a refund", c.field)), c.want) << c.field.value_or("-");

  // The request's own values stay; tags are appended once each.
  RouteRequest own = request("q", "billing");
  own.tier = Tier::Fast;
  own.tags = {"a", "b"};
  EXPECT_EQ(select(own), "prompt=billing tier=fast cost=0.50 tags=a,b,c,");

  // Without auto selection and without a field, the default prompt applies.
  config.prompts.auto_select = false;
  set.default_name = "general";
  EXPECT_EQ(select(request("hello")), "prompt=- intent=chitchat tags=");
  set.default_name.reset();
  EXPECT_EQ(select(request("hello")), "unchanged");
}

TEST_F(SelectPromptsTest, AutomaticSelection) {
  config.prompts.max_auto = 2;
  struct Case {
    const char* question;
    std::optional<std::string> field;
    bool auto_select;
    const char* want;
  } cases[] = {
      // "auto" selects even with auto_select off; "Auto" does not (above)
      {"Can I get a Refund?", "auto", false, "prompt=house-style,billing tier=reasoning cost=0.50 tags=style,b,c,"},
      {"it was refunded", std::nullopt, true, "prompt=house-style,billing tier=reasoning cost=0.50 tags=style,b,c,"},
      {"alpha beta gamma", std::nullopt, true, "prompt=house-style,x,y tags=style,"},
      {"nothing matches", std::nullopt, true, "prompt=house-style tags=style,"},
      {"nothing matches", std::nullopt, false, "unchanged"},
  };
  for (const Case& c : cases) {
    config.prompts.auto_select = c.auto_select;
    EXPECT_EQ(select(request(c.question, c.field)), c.want) << c.question;
  }
  // With max_auto 0 trigger hits count for nothing.
  config.prompts.max_auto = 0;
  EXPECT_EQ(select(request("alpha beta", "auto")), "prompt=house-style tags=style,");
}

TEST_F(SelectPromptsTest, TheSkillModelAddsAPromptOnlyWhenConfidentAndCovered) {
  set.prompts.erase("house-style");
  set.default_name = "general";
  config.prompts.max_auto = 3;
  const std::vector<std::string> labels = {"NO_SKILL", "billing", "shipping"};
  struct Case {
    const char* label;
    float weight;
    std::vector<std::string> known;
    const char* question;
    const char* want;
  } cases[] = {
      {"shipping", 8, {}, "hello there", "prompt=shipping tier=fast model=m-ship tags="},
      // NO_SKILL, a low probability, or half the words unknown: the default applies
      {"NO_SKILL", 8, {}, "hello there", "prompt=- intent=chitchat tags="},
      {"shipping", 1, {}, "hello there", "prompt=- intent=chitchat tags="},
      {"shipping", 8, {"hello"}, "hello there", "prompt=- intent=chitchat tags="},
      {"shipping", 8, {"hello", "there"}, "hello there", "prompt=shipping tier=fast model=m-ship tags="},
      // a trigger hit: the model is not asked
      {"shipping", 8, {}, "an invoice", "prompt=billing tier=reasoning cost=0.50 tags=b,c,"},
  };
  for (const Case& c : cases) {
    skill.replace(skill_model(labels, c.label, c.weight, c.known));
    EXPECT_EQ(select(request(c.question, "auto")), c.want) << c.label << " " << c.weight;
  }

  // Ties go to NO_SKILL, the last option.
  skill.replace(skill_model(labels, "none", 0));
  EXPECT_FALSE(decide_skill_natively(skill, set, config, {}, "q"));  // 1/3 is below 0.85
  config.decisions = DecisionConfig{};
  config.decisions->min_confidence = 0.3;
  auto tie = decide_skill_natively(skill, set, config, {}, "q");
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->option, "NO_SKILL");

  // The option lists, by bytes.
  set.prompts["Zeta"] = prompt(PromptMeta{.always = true});
  EXPECT_EQ(skill_options(set), (std::vector<std::string>{"billing", "general", "shipping", "x", "y", "z"}));
  EXPECT_EQ(prompt_names(set), (std::vector<std::string>{"Zeta", "billing", "general", "shipping", "x", "y", "z"}));
  // No prompts at all: only NO_SKILL, so no decision.
  EXPECT_FALSE(decide_skill_natively(skill, PromptSet{}, config, {}, "q"));
}

}  // namespace
}  // namespace zelph
