/*
 * Parses configuration text through the YAML record reader and scans the models by name.
 */
#include "config/config.hpp"

namespace zelph {

Result<Config> parse_config(std::string_view text, yaml::UnknownKeys* unknown) {
  return yaml::from_yaml<Config>(text, unknown);
}

const ModelConfig* find_model(const Config& config, std::string_view name) {
  for (const ModelConfig& m : config.models) {
    // Points into `config.models`, so it is valid only while that vector lives unchanged.
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace zelph
