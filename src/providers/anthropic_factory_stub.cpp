// Placeholder until the Anthropic client lands.
#include "providers/clients.hpp"

namespace zelph {

Result<std::shared_ptr<Provider>> make_anthropic_provider(const ProviderConfig&, boost::asio::any_io_executor) {
  return Error("anthropic provider: not available in this build");
}

}  // namespace zelph
