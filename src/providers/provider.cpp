#include "providers/provider.hpp"

namespace zelph {

ProviderError default_embed(const ModelConfig& model) {
  return ProviderError(ProviderError::Kind::Rejected, "provider for " + model.name + " has no embeddings endpoint");
}

boost::asio::awaitable<ProviderResult<std::vector<float>>> Provider::embed(const ModelConfig& model,
                                                                           const std::string& /*text*/) {
  co_return default_embed(model);
}

}  // namespace zelph
