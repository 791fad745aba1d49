#include "native/select_prompts.hpp"

namespace zelph {

Result<RouteRequest> select_prompts(const PromptSet& /*prompts*/, const NativeModelCell& /*skill_model*/,
                                    const RouteRequest& request) {
  return request;
}

}  // namespace zelph
