// The `cache` section (response cache settings, optional semantic lookup) and
// the `decisions` section (decision engine settings) of the configuration,
// with the "0 acts as 1" rules as accessors. Plain values, read once at start
// and shared read-only by every thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/yaml_reader.hpp"

namespace zelph {

// What the cache key covers. Declared order is the variant order.
enum class CacheScope : uint8_t {
  ExactContext,  // context passages are part of the key
  QuestionOnly,  // context left out; requests are told apart by their cache key
};
inline constexpr std::array<std::string_view, 2> kCacheScopeNames = {"exact_context", "question_only"};

// Where plan and tool decisions come from.
enum class DecisionEngineKind : uint8_t { Native, External };
inline constexpr std::array<std::string_view, 2> kDecisionEngineKindNames = {"native", "external"};

// Whether the plan stage acts on an operation decision or only records it.
enum class DecisionMode : uint8_t { Act, Shadow };
inline constexpr std::array<std::string_view, 2> kDecisionModeNames = {"act", "shadow"};

std::string_view cache_scope_name(CacheScope s);
std::string_view decision_engine_kind_name(DecisionEngineKind k);
std::string_view decision_mode_name(DecisionMode m);

// `cache.semantic`: answer a similar question from the cache by embedding
// similarity.
struct SemanticCache {
  std::string embedding_model;  // required: a configured embedding model
  double threshold = 0.95;      // lowest cosine similarity served

  bool operator==(const SemanticCache&) const = default;
};

// `cache`. Absent and empty give the same defaults.
struct CacheConfig {
  bool enabled = false;
  uint64_t ttl_secs = 3600;      // read through effective_ttl_secs()
  uint64_t max_entries = 20000;  // usize; read through effective_max_entries()
  CacheScope scope = CacheScope::ExactContext;
  double min_confidence = 0.7;   // answers with tool calls are stored whatever their confidence
  bool require_cache_key = true; // only meaningful with QuestionOnly
  std::optional<SemanticCache> semantic;

  // The configured values with 0 acting as 1.
  uint64_t effective_ttl_secs() const { return ttl_secs == 0 ? 1 : ttl_secs; }
  uint64_t effective_max_entries() const { return max_entries == 0 ? 1 : max_entries; }

  bool operator==(const CacheConfig&) const = default;
};

// `decisions` (optional in `Config`: its presence matters on its own).
struct DecisionConfig {
  DecisionEngineKind engine = DecisionEngineKind::Native;
  std::optional<std::string> models_file;  // path as written
  std::optional<std::string> url;          // the external engine's full URL
  double target_precision = 0.98;
  // The NAME of the environment variable holding the engine's bearer token,
  // never the token itself.
  std::optional<std::string> api_key_env;
  uint64_t timeout_ms = 150;  // read through effective_timeout_ms()
  double min_confidence = 0.85;
  double consensus_confidence = 0.55;
  double min_known_words = 0.7;
  DecisionMode mode = DecisionMode::Act;
  std::optional<std::string> model;
  bool planner = true;
  bool tools = false;
  std::vector<std::string> allow_tools;  // empty allows every tool of the request

  // The engine call's time-out with 0 acting as 1.
  uint64_t effective_timeout_ms() const { return timeout_ms == 0 ? 1 : timeout_ms; }

  bool operator==(const DecisionConfig&) const = default;
};

}  // namespace zelph

namespace zelph::yaml {

template <>
struct EnumTraits<CacheScope> {
  static constexpr const auto& names = kCacheScopeNames;
};
template <>
struct EnumTraits<DecisionEngineKind> {
  static constexpr const auto& names = kDecisionEngineKindNames;
};
template <>
struct EnumTraits<DecisionMode> {
  static constexpr const auto& names = kDecisionModeNames;
};

template <>
struct RecordTraits<SemanticCache> {
  static constexpr std::string_view name = "SemanticCache";
  static constexpr std::array fields = {
      required<&SemanticCache::embedding_model>("embedding_model"),
      field<&SemanticCache::threshold>("threshold"),
  };
};

template <>
struct RecordTraits<CacheConfig> {
  static constexpr std::string_view name = "CacheConfig";
  static constexpr std::array fields = {
      field<&CacheConfig::enabled>("enabled"),
      field<&CacheConfig::ttl_secs>("ttl_secs"),
      field<&CacheConfig::max_entries, AsUsize>("max_entries"),
      field<&CacheConfig::scope>("scope"),
      field<&CacheConfig::min_confidence>("min_confidence"),
      field<&CacheConfig::require_cache_key>("require_cache_key"),
      field<&CacheConfig::semantic>("semantic"),
  };
};

template <>
struct RecordTraits<DecisionConfig> {
  static constexpr std::string_view name = "DecisionConfig";
  static constexpr std::array fields = {
      field<&DecisionConfig::engine>("engine"),
      field<&DecisionConfig::models_file>("models_file"),
      field<&DecisionConfig::url>("url"),
      field<&DecisionConfig::target_precision>("target_precision"),
      field<&DecisionConfig::api_key_env>("api_key_env"),
      field<&DecisionConfig::timeout_ms>("timeout_ms"),
      field<&DecisionConfig::min_confidence>("min_confidence"),
      field<&DecisionConfig::consensus_confidence>("consensus_confidence"),
      field<&DecisionConfig::min_known_words>("min_known_words"),
      field<&DecisionConfig::mode>("mode"),
      field<&DecisionConfig::model>("model"),
      field<&DecisionConfig::planner>("planner"),
      field<&DecisionConfig::tools>("tools"),
      field<&DecisionConfig::allow_tools>("allow_tools"),
  };
};

}  // namespace zelph::yaml
