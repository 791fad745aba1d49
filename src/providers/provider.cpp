#include "providers/provider.hpp"

namespace zelph {

namespace {

// Passes the items of the stream it wraps on, with the key masked in errors:
// an upstream may quote the key in an error event as well as in a refusal.
class KeyMaskingStream final : public ProviderStream {
 public:
  KeyMaskingStream(std::unique_ptr<ProviderStream> inner, std::string secret)
      : inner_(std::move(inner)), secret_(std::move(secret)) {}

  boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override {
    std::optional<ProviderResult<StreamEvent>> item = co_await inner_->next();
    if (item && !item->ok()) {
      ProviderError masked = std::move(*item).error().without_secret(secret_);
      co_return ProviderResult<StreamEvent>(std::move(masked));
    }
    co_return item;
  }
  std::chrono::steady_clock::time_point deadline() const override { return inner_->deadline(); }

 private:
  std::unique_ptr<ProviderStream> inner_;
  std::string secret_;
};

}  // namespace

std::unique_ptr<ProviderStream> masking_stream(std::unique_ptr<ProviderStream> inner, std::string secret) {
  if (secret.empty() || !inner) return inner;
  return std::make_unique<KeyMaskingStream>(std::move(inner), std::move(secret));
}

ProviderError default_embed(const ModelConfig& model) {
  return ProviderError(ProviderError::Kind::Rejected, "provider for " + model.name + " has no embeddings endpoint");
}

boost::asio::awaitable<ProviderResult<std::vector<float>>> Provider::embed(const ModelConfig& model,
                                                                           const std::string& /*text*/) {
  co_return default_embed(model);
}

}  // namespace zelph
