#include "config/config.hpp"

namespace zelph {

Result<Config> parse_config(std::string_view text) { return yaml::from_yaml<Config>(text); }

const ModelConfig* find_model(const Config& config, std::string_view name) {
  for (const ModelConfig& m : config.models) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace zelph
