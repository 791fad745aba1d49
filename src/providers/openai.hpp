// The OpenAI-style provider client for providers of kind openai and azure:
// Chat Completions or Responses (per provider), plain or streamed, and
// embeddings. Built once at start-up, then shared read-only by any number of
// concurrent calls from any coroutine on the client's io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/value.hpp>

#include <memory>
#include <optional>
#include <string>

#include "config/providers.hpp"
#include "providers/http_client.hpp"
#include "providers/provider.hpp"
#include "util/error.hpp"

namespace zelph {

class OpenAiProvider final : public Provider {
 public:
  // Builds the provider's HTTP client (request and connect time-outs from
  // the configuration; either 0 makes every call fail at once with a
  // time-out) and reads the key variable once, now. A missing,
  // empty or non-UTF-8 variable means no key, never an error. Fails only when
  // the HTTP client cannot be built.
  static Result<std::shared_ptr<OpenAiProvider>> create(const ProviderConfig& config, bool azure,
                                                        boost::asio::any_io_executor executor);

  // The POST of one call: URL by api, azure flag and api_version, the body
  // as compact JSON, the authentication header when there is a key. Nothing
  // is validated here; a bad URL or header value fails when sent.
  HttpClientRequest build_request(const ModelConfig& model, std::string body) const;
  // The POST of one embeddings call.
  HttpClientRequest build_embeddings_request(const ModelConfig& model, const std::string& text) const;

  boost::asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig& model,
                                                          const ModelRequest& request) override;
  boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(
      const ModelConfig& model, const ModelRequest& request) override;
  boost::asio::awaitable<ProviderResult<std::vector<float>>> embed(const ModelConfig& model,
                                                                   const std::string& text) override;

  const std::string& base_url() const { return base_url_; }
  bool has_key() const { return api_key_.has_value(); }
  const std::optional<std::string>& api_key_env() const { return api_key_env_; }
  const std::optional<std::string>& api_version() const { return api_version_; }
  bool azure() const { return azure_; }
  AuthStyle auth() const { return auth_; }
  UpstreamApi api() const { return api_; }

  // True when the upstream takes "max_completion_tokens" and a prompt-cache
  // key: azure, or a base URL on the public endpoint's scheme and host.
  bool uses_completion_token_limit() const;

 private:
  // The body of one call, written where the one estimate places it.
  boost::asio::awaitable<std::string> body_text(const ModelConfig& model, const ModelRequest& request,
                                                bool stream) const;
  OpenAiProvider() = default;
  void add_auth(HttpClientRequest& req) const;
  // The calls as the upstream answered them; the public ones mask the key
  // in every error they pass on.
  boost::asio::awaitable<ProviderResult<Completion>> chat_unmasked(const ModelConfig& model,
                                                                  const ModelRequest& request);
  boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream_unmasked(
      const ModelConfig& model, const ModelRequest& request);
  boost::asio::awaitable<ProviderResult<std::vector<float>>> embed_unmasked(const ModelConfig& model,
                                                                           const std::string& text);

  std::string base_url_;
  std::optional<std::string> api_key_;
  std::optional<std::string> api_key_env_;
  std::optional<std::string> api_version_;
  std::shared_ptr<HttpClient> client_;
  bool azure_ = false;
  AuthStyle auth_ = AuthStyle::Bearer;
  UpstreamApi api_ = UpstreamApi::Chat;
};

}  // namespace zelph
