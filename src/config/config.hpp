// The configuration tree: `Config` with its ten sections, read once at start
// from the YAML file and shared read-only afterwards. Built on one thread,
// then read from any.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/providers.hpp"
#include "config/routing.hpp"
#include "util/error.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// The section records. Each lists its keys in RecordTraits below; a record
// read from an empty value or an empty mapping has every key at the default
// given by its member initializer.
struct StoreConfig {
  bool operator==(const StoreConfig&) const = default;
};
struct HealConfig {
  bool operator==(const HealConfig&) const = default;
};
struct PlannerConfig {
  bool operator==(const PlannerConfig&) const = default;
};
struct DecisionConfig {
  bool operator==(const DecisionConfig&) const = default;
};
struct CacheConfig {
  bool operator==(const CacheConfig&) const = default;
};
struct PromptsConfig {
  bool operator==(const PromptsConfig&) const = default;
};
struct ServerConfig {
  bool operator==(const ServerConfig&) const = default;
};

// The whole configuration file. The member initializers are what an absent
// section gives (which may differ from an empty one, as for `prompts`).
struct Config {
  std::map<std::string, ProviderConfig> providers;  // required
  std::vector<ModelConfig> models;                  // required, file order
  std::optional<StoreConfig> store;
  HealConfig heal;
  std::optional<PlannerConfig> planner;
  std::optional<DecisionConfig> decisions;
  CacheConfig cache;
  RoutingConfig routing;
  PromptsConfig prompts;
  ServerConfig server;

  bool operator==(const Config&) const = default;
};

// Reads the whole text of a configuration file into a `Config`. The error's
// message is the YAML reader's text: "{path}: {message} at line {} column {}"
// (path and position left out where the reading rules say so).
Result<Config> parse_config(std::string_view text);

}  // namespace zelph

namespace zelph::yaml {

// Sections: keys in declared order. `field` keeps the default when the key is
// absent, `required` fails with "missing field `{}`".
template <>
struct RecordTraits<StoreConfig> {
  static constexpr std::string_view name = "StoreConfig";
  static constexpr std::array<Field<StoreConfig>, 0> fields = {};
};
template <>
struct RecordTraits<HealConfig> {
  static constexpr std::string_view name = "HealConfig";
  static constexpr std::array<Field<HealConfig>, 0> fields = {};
};
template <>
struct RecordTraits<PlannerConfig> {
  static constexpr std::string_view name = "PlannerConfig";
  static constexpr std::array<Field<PlannerConfig>, 0> fields = {};
};
template <>
struct RecordTraits<DecisionConfig> {
  static constexpr std::string_view name = "DecisionConfig";
  static constexpr std::array<Field<DecisionConfig>, 0> fields = {};
};
template <>
struct RecordTraits<CacheConfig> {
  static constexpr std::string_view name = "CacheConfig";
  static constexpr std::array<Field<CacheConfig>, 0> fields = {};
};
template <>
struct RecordTraits<PromptsConfig> {
  static constexpr std::string_view name = "PromptsConfig";
  static constexpr std::array<Field<PromptsConfig>, 0> fields = {};
};
template <>
struct RecordTraits<ServerConfig> {
  static constexpr std::string_view name = "ServerConfig";
  static constexpr std::array<Field<ServerConfig>, 0> fields = {};
};

template <>
struct RecordTraits<Config> {
  static constexpr std::string_view name = "Config";
  static constexpr std::array fields = {
      required<&Config::providers>("providers"),
      required<&Config::models>("models"),
      field<&Config::store>("store"),
      field<&Config::heal>("heal"),
      field<&Config::planner>("planner"),
      field<&Config::decisions>("decisions"),
      field<&Config::cache>("cache"),
      field<&Config::routing>("routing"),
      field<&Config::prompts>("prompts"),
      field<&Config::server>("server"),
  };
};

}  // namespace zelph::yaml
