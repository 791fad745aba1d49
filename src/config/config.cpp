#include "config/config.hpp"

namespace zelph {

Result<Config> parse_config(std::string_view text) { return yaml::from_yaml<Config>(text); }

}  // namespace zelph
