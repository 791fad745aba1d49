// The `planner` section (plan stage settings with its inline catalog
// operations) and its `executor` part. Plain values, read once at start and
// shared read-only by every thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"
#include "config/catalog.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// `planner.executor`: where plans run.
struct ExecutorConfig {
  std::string url;             // required; each plan is POSTed here
  uint64_t timeout_ms = 3000;  // one exchange; the request's deadline may shorten it
  // The NAME of the environment variable holding the bearer key (read anew
  // for each call), never the key itself.
  std::optional<std::string> api_key_env;

  bool operator==(const ExecutorConfig&) const = default;
};

// `planner` (optional in `Config`). `model` and `executor` are required.
struct PlannerConfig {
  bool enabled = false;  // the catalog is loaded and the plan stage runs only when true
  std::string model;     // required: the configured model that writes plans
  std::vector<PlanOperation> operations;  // inline catalog, in order
  std::optional<std::string> catalog;     // ".json" (exact case) read as JSON, else YAML; appended after `operations`
  ExecutorConfig executor;                // required
  uint64_t timeout_ms = 2500;             // the planner model call
  // Intents that qualify for the plan stage; an ordered list (repeats stay).
  // A given list, even an empty one, replaces this default whole.
  std::vector<Intent> intents = {Intent::Lookup, Intent::Extraction, Intent::Synthesis};
  bool multi_turn = false;  // false: only requests with exactly one non-system message
  bool learn = true;        // also needs routing.learned_routes.enabled
  std::vector<std::string> unsupported_examples;  // training rows labelled "UNSUPPORTED"

  bool operator==(const PlannerConfig&) const = default;
};

}  // namespace zelph

namespace zelph::yaml {

template <>
struct RecordTraits<ExecutorConfig> {
  static constexpr std::string_view name = "ExecutorConfig";
  static constexpr std::array fields = {
      required<&ExecutorConfig::url>("url"),
      field<&ExecutorConfig::timeout_ms>("timeout_ms"),
      field<&ExecutorConfig::api_key_env>("api_key_env"),
  };
};

template <>
struct RecordTraits<PlannerConfig> {
  static constexpr std::string_view name = "PlannerConfig";
  static constexpr std::array fields = {
      field<&PlannerConfig::enabled>("enabled"),
      required<&PlannerConfig::model>("model"),
      field_with<&PlannerConfig::operations, &zelph::deserialize_plan_operations_yaml>("operations"),
      field<&PlannerConfig::catalog>("catalog"),
      required<&PlannerConfig::executor>("executor"),
      field<&PlannerConfig::timeout_ms>("timeout_ms"),
      field<&PlannerConfig::intents>("intents"),
      field<&PlannerConfig::multi_turn>("multi_turn"),
      field<&PlannerConfig::learn>("learn"),
      field<&PlannerConfig::unsupported_examples>("unsupported_examples"),
  };
};

}  // namespace zelph::yaml
