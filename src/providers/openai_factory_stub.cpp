// Placeholder until the OpenAI-style client lands.
#include "providers/clients.hpp"

namespace zelph {

Result<std::shared_ptr<Provider>> make_openai_provider(const ProviderConfig&, bool, boost::asio::any_io_executor) {
  return Error("openai provider: not available in this build");
}

}  // namespace zelph
