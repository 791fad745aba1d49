// The configuration tree: `Config` with its ten sections, read once at start
// from the YAML file and shared read-only afterwards. Built on one thread,
// then read from any.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/cache_decisions.hpp"
#include "config/planner.hpp"
#include "config/providers.hpp"
#include "config/routing.hpp"
#include "config/server_prompts.hpp"
#include "config/store_heal.hpp"
#include "util/error.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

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
  PromptsConfig prompts = PromptsConfig::absent_section();  // max_auto 0, unlike an empty section
  ServerConfig server;

  bool operator==(const Config&) const = default;
};

// The first configured model whose name equals `name` exactly, or null.
const ModelConfig* find_model(const Config& config, std::string_view name);

// Reads the whole text of a configuration file into a `Config`. The error's
// message is the YAML reader's text: "{path}: {message} at line {} column {}"
// (path and position left out where the reading rules say so). A key that
// no record declares is skipped, as the reading rules say; when `unknown` is
// given, its path is noted there ("sever", "providers.openai.base_ulr",
// "models[1].tierr"), while the names a map holds (a provider's, a planner
// parameter's, a tool argument's) never are.
Result<Config> parse_config(std::string_view text, yaml::UnknownKeys* unknown = nullptr);

}  // namespace zelph

namespace zelph::yaml {

// Sections: keys in declared order. `field` keeps the default when the key is
// absent, `required` fails with "missing field `{}`".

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
