#include "native/select_prompts.hpp"

namespace zelph {

Result<std::optional<RouteRequest>> select_prompts(const PromptSet& /*prompts*/,
                                                   const NativeModelCell& /*skill_model*/,
                                                   const RouteRequest& /*request*/) {
  return std::optional<RouteRequest>();
}

}  // namespace zelph
