// The `routing` section: intent-to-tier policy, confidence scoring, weak
// retrieval, the model cascade, request defaults, grounding texts, and the
// learned-route, answer-template, hedge and agent-loop settings, with the
// "counts as" rules of their keys as accessors. Plain values read once at
// start; read from any thread afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"
#include "config/rules.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// What is done with a question judged under-specified.
enum class OnAmbiguous : uint8_t { Clarify, Escalate, Ignore };
// What is done with a request whose retrieved context scores low.
enum class WeakRetrievalAction : uint8_t { Escalate, Abstain, Ignore };

// Listed in enumerator order, because on_ambiguous_name indexes by the enumerator's value. The
// same array serves the YAML reader through EnumTraits, so a new enumerator needs its name at the
// same position here.
inline constexpr std::array<std::string_view, 3> kOnAmbiguousNames = {"clarify", "escalate", "ignore"};
inline constexpr std::array<std::string_view, 3> kWeakRetrievalActionNames = {"escalate", "abstain", "ignore"};

std::string_view on_ambiguous_name(OnAmbiguous a);
std::string_view weak_retrieval_action_name(WeakRetrievalAction a);

using IntentTiers = std::map<Intent, Tier>;

// The eight-entry default intents table.
IntentTiers default_intent_tiers();
// The ten default hedge phrases, in order.
std::vector<std::string> default_hedge_phrases();
// The nine argument names that by default make a call unlearnable, in order.
std::vector<std::string> default_deny_arg_names();

// The default grounding instructions (373 and 219 characters, one line each).
inline constexpr std::string_view kGroundingStrict =
    "Answer only from the retrieved context below and cite chunk ids like [1]. If the context does not contain the "
    "specific answer, start with \"I don't know\", then state the closest relevant fact the context does contain "
    "(for example a different period, region or an aggregate) so the reader knows what is available. Never derive "
    "or estimate a figure the context does not state.";
// Differs from the strict text in allowing general knowledge, provided that unsupported parts are
// pointed out.
inline constexpr std::string_view kGroundingOpen =
    "Use the retrieved context below as your primary evidence and cite chunk ids like [1]. If it does not fully "
    "answer the question, reason from general knowledge and say clearly which parts are not supported by the "
    "context.";

// Settings for learned routes, stored exactly as read. Code that applies a lifetime, route count,
// observation count or persist period should go through the effective_ accessors, since the raw
// members may hold 0.
struct LearnedRoutes {
  bool enabled = false;
  // 30 days: 30 * 86400 seconds.
  uint64_t ttl_secs = 2592000;
  uint64_t max_routes = 5000;  // usize
  double min_similarity = 0.93;
  uint64_t min_observations = 2;
  std::vector<std::string> allow_tools;
  // The initializer supplies the built-in names when the key is absent, so a record built in code
  // starts with the same list as one read from a file without it.
  std::vector<std::string> deny_arg_names = default_deny_arg_names();
  // Has no effective_ accessor, so a 0 here reaches its users as 0.
  uint64_t max_arg_len = 80;  // usize
  std::vector<std::string> vocab;
  std::optional<std::string> vocab_file;
  std::optional<std::string> persist_path;
  uint64_t persist_interval_secs = 60;

  // The values as used: below 1 counts as 1 ...
  uint64_t effective_ttl_secs() const { return ttl_secs < 1 ? 1 : ttl_secs; }
  // 0 gives 1 and 5000 stays 5000; the stored member is not changed.
  uint64_t effective_max_routes() const { return max_routes < 1 ? 1 : max_routes; }
  uint64_t effective_min_observations() const { return min_observations < 1 ? 1 : min_observations; }
  // ... and the persist period is at least 5 seconds.
  uint64_t effective_persist_interval_secs() const { return persist_interval_secs < 5 ? 5 : persist_interval_secs; }

  // Compares the raw members, not the effective ones: records with `ttl_secs` 0 and 1 behave alike
  // through the accessor yet compare unequal. Doubles are compared exactly.
  bool operator==(const LearnedRoutes&) const = default;
};

// Settings for answer templates. As with learned routes, the lifetime is kept raw and raised to at
// least 1 by its accessor; `max_rows` has no such floor.
struct SpeculativeAnswer {
  bool enabled = false;
  // 15 minutes, much shorter than the 30 days of a learned route.
  uint64_t ttl_secs = 900;
  std::string tool_name = "zelph_answer_template";
  uint64_t max_rows = 50;  // usize

  // Below 1 counts as 1.
  uint64_t effective_ttl_secs() const { return ttl_secs < 1 ? 1 : ttl_secs; }

  bool operator==(const SpeculativeAnswer&) const = default;
};

struct Hedge {
  // An explicit 0 is a held value and differs from none, so test for presence rather than for a
  // nonzero number.
  std::optional<uint64_t> after_ms;  // none: no hedging

  bool operator==(const Hedge&) const = default;
};

// Tiers for the steps of an agent loop. They have their own defaults, so changing `default_tier`
// in the routing section does not move them.
struct AgentLoop {
  bool enabled = true;
  Tier tool_select = Tier::Fast;
  Tier after_tool_result = Tier::Balanced;

  bool operator==(const AgentLoop&) const = default;
};

// Settings for confidence scoring and the optional verifier. The two limits are read
// independently: a file that sets just `threshold: 0.9` keeps `verify_below` at 0.85, below it.
struct ConfidenceConfig {
  bool enabled = true;
  double threshold = 0.55;
  // None when the key is absent; there is no built-in verifier to fall back to.
  std::optional<std::string> verifier;
  double verify_below = 0.85;
  // Milliseconds, unlike the `_secs` members elsewhere in this section.
  uint64_t verifier_timeout_ms = 3000;
  OnAmbiguous on_ambiguous = OnAmbiguous::Clarify;

  bool operator==(const ConfidenceConfig&) const = default;
};

// The limit and the action for low-scoring context. This `threshold` is separate from the one in
// ConfidenceConfig, and setting one leaves the other alone.
struct WeakRetrieval {
  double threshold = 0.3;
  WeakRetrievalAction action = WeakRetrievalAction::Escalate;

  bool operator==(const WeakRetrieval&) const = default;
};

// Settings for the model cascade. Each key keeps its own default, so a section that gives just
// `max_steps: 3` still has the cascade enabled with the built-in hedge phrases.
struct Cascade {
  bool enabled = true;
  bool stop_on_invalid_request = true;
  uint64_t max_steps = 2;  // usize
  std::vector<std::string> hedge_phrases = default_hedge_phrases();

  bool operator==(const Cascade&) const = default;
};

// A default-constructed RoutingConfig is the section's default: the same
// record as one read from an absent, empty or key-less `routing` value.
struct RoutingConfig {
  // A vector, so the rules keep the order in which the file gives them.
  std::vector<Rule> rules;
  LearnedRoutes learned_routes;
  SpeculativeAnswer speculative_answer;
  Hedge hedge;
  AgentLoop agent_loop;
  ConfidenceConfig confidence;
  // The fallback of tier_for. With the built-in `intents` table it is reached just for an intent
  // outside the eight entries; it matters more once a file supplies a smaller table.
  Tier default_tier = Tier::Balanced;
  IntentTiers intents = default_intent_tiers();
  WeakRetrieval weak_retrieval;
  Cascade cascade;
  // None means that no amount was given, which is different from an amount of 0.
  std::optional<double> max_cost_usd;
  uint64_t error_cooldown_secs = 30;
  uint32_t default_max_tokens = 2048;
  // The fallback that ModelConfig::call_timeout_secs takes: a model with `timeout_secs: 20` gets
  // 20 seconds, one without gets 60.
  uint64_t default_timeout_secs = 60;
  // 90 seconds, in milliseconds, while the per-call default above is in seconds. Convert before
  // comparing the two.
  uint64_t max_latency_ms = 90000;
  // An owned copy, since text from the file may replace it; the constant itself stays unchanged.
  std::string grounding_strict = std::string(kGroundingStrict);
  std::string grounding_open = std::string(kGroundingOpen);

  // The tier of `intent`: its entry in `intents`, else `default_tier`.
  Tier tier_for(Intent intent) const;
  // The request latency budget as used: 0 counts as 1.
  uint64_t effective_max_latency_ms() const { return max_latency_ms == 0 ? 1 : max_latency_ms; }

  // Config's own defaulted comparison depends on this one and on those of the nested records; a
  // member type without equality would make it deleted.
  bool operator==(const RoutingConfig&) const = default;
};

}  // namespace zelph

namespace zelph::yaml {

// Refers to the array that on_ambiguous_name reads, so the spellings accepted from YAML and those
// reported back cannot drift apart.
template <>
struct EnumTraits<OnAmbiguous> {
  static constexpr const auto& names = kOnAmbiguousNames;
};
template <>
struct EnumTraits<WeakRetrievalAction> {
  static constexpr const auto& names = kWeakRetrievalActionNames;
};

// Binds YAML keys to members. A new setting needs both a member and an entry here: without the
// entry the member keeps its initializer, and its key is skipped as unknown.
template <>
struct RecordTraits<LearnedRoutes> {
  static constexpr std::string_view name = "LearnedRoutes";
  // AsUsize marks the members noted as usize in the struct, `max_routes` and `max_arg_len`; keep
  // the two places in step.
  static constexpr std::array fields = {
      field<&LearnedRoutes::enabled>("enabled"),
      field<&LearnedRoutes::ttl_secs>("ttl_secs"),
      field<&LearnedRoutes::max_routes, AsUsize>("max_routes"),
      field<&LearnedRoutes::min_similarity>("min_similarity"),
      field<&LearnedRoutes::min_observations>("min_observations"),
      field<&LearnedRoutes::allow_tools>("allow_tools"),
      field<&LearnedRoutes::deny_arg_names>("deny_arg_names"),
      field<&LearnedRoutes::max_arg_len, AsUsize>("max_arg_len"),
      field<&LearnedRoutes::vocab>("vocab"),
      field<&LearnedRoutes::vocab_file>("vocab_file"),
      field<&LearnedRoutes::persist_path>("persist_path"),
      field<&LearnedRoutes::persist_interval_secs>("persist_interval_secs"),
  };
};

template <>
struct RecordTraits<SpeculativeAnswer> {
  static constexpr std::string_view name = "SpeculativeAnswer";
  // The key strings are what users write in their files, so renaming a member must leave its
  // string alone.
  static constexpr std::array fields = {
      field<&SpeculativeAnswer::enabled>("enabled"),
      field<&SpeculativeAnswer::ttl_secs>("ttl_secs"),
      field<&SpeculativeAnswer::tool_name>("tool_name"),
      field<&SpeculativeAnswer::max_rows, AsUsize>("max_rows"),
  };
};

template <>
struct RecordTraits<Hedge> {
  static constexpr std::string_view name = "Hedge";
  // An absent `after_ms` leaves the optional empty, which turns hedging off.
  static constexpr std::array fields = {
      field<&Hedge::after_ms>("after_ms"),
  };
};

template <>
struct RecordTraits<AgentLoop> {
  static constexpr std::string_view name = "AgentLoop";
  static constexpr std::array fields = {
      field<&AgentLoop::enabled>("enabled"),
      field<&AgentLoop::tool_select>("tool_select"),
      field<&AgentLoop::after_tool_result>("after_tool_result"),
  };
};

template <>
struct RecordTraits<ConfidenceConfig> {
  static constexpr std::string_view name = "ConfidenceConfig";
  // Nothing is `required` here, so an empty record is accepted and yields the struct's
  // initializers.
  static constexpr std::array fields = {
      field<&ConfidenceConfig::enabled>("enabled"),
      field<&ConfidenceConfig::threshold>("threshold"),
      field<&ConfidenceConfig::verifier>("verifier"),
      field<&ConfidenceConfig::verify_below>("verify_below"),
      field<&ConfidenceConfig::verifier_timeout_ms>("verifier_timeout_ms"),
      field<&ConfidenceConfig::on_ambiguous>("on_ambiguous"),
  };
};

template <>
struct RecordTraits<WeakRetrieval> {
  static constexpr std::string_view name = "WeakRetrieval";
  // With just `action: abstain` given, `threshold` stays at 0.3.
  static constexpr std::array fields = {
      field<&WeakRetrieval::threshold>("threshold"),
      field<&WeakRetrieval::action>("action"),
  };
};

template <>
struct RecordTraits<Cascade> {
  static constexpr std::string_view name = "Cascade";
  // `max_steps` takes AsUsize to match its usize note; the other members are read by their plain
  // types.
  static constexpr std::array fields = {
      field<&Cascade::enabled>("enabled"),
      field<&Cascade::stop_on_invalid_request>("stop_on_invalid_request"),
      field<&Cascade::max_steps, AsUsize>("max_steps"),
      field<&Cascade::hedge_phrases>("hedge_phrases"),
  };
};

template <>
struct RecordTraits<RoutingConfig> {
  static constexpr std::string_view name = "RoutingConfig";
  // Uses `field` throughout. A `required` entry here would make an empty `routing` section fail,
  // breaking the rule that it equals a default-constructed RoutingConfig.
  static constexpr std::array fields = {
      field<&RoutingConfig::rules>("rules"),
      field<&RoutingConfig::learned_routes>("learned_routes"),
      field<&RoutingConfig::speculative_answer>("speculative_answer"),
      field<&RoutingConfig::hedge>("hedge"),
      field<&RoutingConfig::agent_loop>("agent_loop"),
      field<&RoutingConfig::confidence>("confidence"),
      field<&RoutingConfig::default_tier>("default_tier"),
      field<&RoutingConfig::intents>("intents"),
      field<&RoutingConfig::weak_retrieval>("weak_retrieval"),
      field<&RoutingConfig::cascade>("cascade"),
      field<&RoutingConfig::max_cost_usd>("max_cost_usd"),
      field<&RoutingConfig::error_cooldown_secs>("error_cooldown_secs"),
      field<&RoutingConfig::default_max_tokens>("default_max_tokens"),
      field<&RoutingConfig::default_timeout_secs>("default_timeout_secs"),
      field<&RoutingConfig::max_latency_ms>("max_latency_ms"),
      field<&RoutingConfig::grounding_strict>("grounding_strict"),
      field<&RoutingConfig::grounding_open>("grounding_open"),
  };
};

}  // namespace zelph::yaml
