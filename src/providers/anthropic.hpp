// The Anthropic Messages client: one POST to "/v1/messages" per model
// attempt, answered as one JSON document (chat) or as server-sent events
// (stream). Immutable after construction; any number of coroutines may call
// one provider at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <memory>
#include <optional>
#include <string>

#include "config/providers.hpp"
#include "providers/anthropic_decode.hpp"
#include "providers/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/sse_decoder.hpp"
#include "util/error.hpp"

namespace zelph {

// The "anthropic-version" header every request carries.
inline constexpr const char* kAnthropicVersion = "2023-06-01";
// The "anthropic-beta" header of models with server-side fallbacks.
inline constexpr const char* kAnthropicFallbackBeta = "server-side-fallback-2026-07-01";

class AnthropicProvider : public Provider {
 public:
  // Builds the HTTP client (whole-exchange time-out `timeout_secs`, connect
  // time-out `connect_timeout_secs`; either 0 makes every call fail at once
  // with a time-out) and reads the key variable once, now: a
  // variable that is unset, empty or not valid UTF-8 gives no key, and every
  // call then fails with MissingKey. Fails only when the HTTP client cannot
  // be built, with the client's message.
  static Result<std::shared_ptr<AnthropicProvider>> create(const ProviderConfig& config,
                                                           boost::asio::any_io_executor executor);

  // The request for one body: POST base_url + "/v1/messages" with the key,
  // the API version and, with `server_fallbacks`, the beta header. MissingKey
  // (text: the variable's name) when there is no key. A URL or key the HTTP
  // client cannot use is reported by the send, not here.
  ProviderResult<HttpClientRequest> build_request(bool server_fallbacks, std::string body) const;

  boost::asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig& model,
                                                          const ModelRequest& request) override;
  boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(
      const ModelConfig& model, const ModelRequest& request) override;

  const std::string& base_url() const { return base_url_; }
  const std::string& api_key_env() const { return api_key_env_; }
  bool has_key() const { return api_key_.has_value(); }

 private:
  // The body of one call, written where the one estimate places it.
  static boost::asio::awaitable<std::string> body_text(const ModelConfig& model, const ModelRequest& request,
                                                       bool stream);
  AnthropicProvider(std::string base_url, std::string api_key_env, std::optional<std::string> api_key,
                    std::shared_ptr<HttpClient> client)
      : base_url_(std::move(base_url)),
        api_key_env_(std::move(api_key_env)),
        api_key_(std::move(api_key)),
        client_(std::move(client)) {}

  // The calls as the upstream answered them; the public ones mask the key
  // in every error they pass on.
  boost::asio::awaitable<ProviderResult<Completion>> chat_unmasked(const ModelConfig& model,
                                                                  const ModelRequest& request);
  boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream_unmasked(
      const ModelConfig& model, const ModelRequest& request);

  std::string base_url_;  // no trailing "/"
  std::string api_key_env_;
  std::optional<std::string> api_key_;  // never logged
  std::shared_ptr<HttpClient> client_;
};

// A streamed Messages answer. Owns the response body: dropping the stream
// ends the transfer and frees its connection at once. An error item does not
// end the stream; it ends when the body does, with Done only if the
// upstream sent "message_stop".
class MessagesStream : public ProviderStream {
 public:
  explicit MessagesStream(HttpBody body) : sse_(std::move(body)) {}
  boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() override;

 private:
  SseDecoder sse_;
  MessagesDecoder decoder_;
};

}  // namespace zelph
