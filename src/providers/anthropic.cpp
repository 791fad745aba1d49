/*
 * Carries one model call to the Messages endpoint and back over HTTP. A public call has the body
 * written, adds the key and headers, sends it, and turns transport failures, refused statuses and
 * unreadable JSON into provider errors. `chat` reads the whole answer and decodes it once, while
 * `stream` hands back an object that decodes server-sent events as its caller asks for them. Both
 * wrap an unmasked twin, so masking the key stays apart from the exchange itself.
 */
#include "providers/anthropic.hpp"

#include <algorithm>
#include <chrono>

#include "providers/anthropic_body.hpp"
#include "providers/clients.hpp"
#include "util/async.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

Result<std::shared_ptr<AnthropicProvider>> AnthropicProvider::create(const ProviderConfig& config,
                                                                     boost::asio::any_io_executor executor) {
  auto client = HttpClient::create(std::move(executor),
                                   http_client_options(config.timeout_secs, config.connect_timeout_secs));
  if (!client.ok()) return Error(client.error().message);

  std::string base_url = config.base_url.value_or(std::string(kAnthropicBaseUrl));
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  std::string key_env = config.api_key_env.value_or(std::string(kAnthropicKeyEnv));
  auto key = api_key_from_env(key_env);
  // The constructor is private, which rules out `std::make_shared`, so the object is made with
  // `new` and handed straight to the pointer.
  return std::shared_ptr<AnthropicProvider>(
      new AnthropicProvider(std::move(base_url), std::move(key_env), std::move(key), std::move(*client)));
}

ProviderResult<HttpClientRequest> AnthropicProvider::build_request(bool server_fallbacks, std::string body) const {
  if (!api_key_) return ProviderError(ProviderError::Kind::MissingKey, api_key_env_);
  HttpClientRequest req;
  req.method = "POST";
  req.url = base_url_ + "/v1/messages";
  req.header("x-api-key", *api_key_, true);
  req.header("anthropic-version", kAnthropicVersion);
  req.header("content-type", "application/json");
  // The header travels exactly when the body asks for fallbacks.
  if (server_fallbacks) req.header("anthropic-beta", kAnthropicFallbackBeta);
  req.body = std::move(body);
  return req;
}

boost::asio::awaitable<ProviderResult<Completion>> AnthropicProvider::chat(const ModelConfig& model,
                                                                           const ModelRequest& request) {
  // Model and request are references held across suspensions, so the caller keeps both alive until
  // the awaited call finishes.
  co_return without_secret(co_await chat_unmasked(model, request), api_key_);
}

boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> AnthropicProvider::stream(
    const ModelConfig& model, const ModelRequest& request) {
  // Masking takes two steps: this one covers an error met while opening, the wrapper below covers
  // items that arrive after this coroutine has returned. Without a key the open has already failed
  // with MissingKey, so the last return carries an error.
  auto opened = without_secret(co_await stream_unmasked(model, request), api_key_);
  if (opened.ok() && api_key_) co_return masking_stream(std::move(opened).value(), *api_key_);
  co_return opened;
}

boost::asio::awaitable<std::string> AnthropicProvider::body_text(const ModelConfig& model, const ModelRequest& request,
                                                                bool stream) {
  auto write = [&] { return messages_body_text(model, request, stream); };
  // `write` borrows the parameters and lives in this frame, so the result is awaited here; the
  // frame must outlast the writing.
  co_return co_await run_placed(body_written_on_pool(request), write);
}

boost::asio::awaitable<ProviderResult<Completion>> AnthropicProvider::chat_unmasked(const ModelConfig& model,
                                                                                    const ModelRequest& request) {
  std::string body = co_await body_text(model, request, false);
  auto req = build_request(model.server_fallbacks, std::move(body));
  if (!req.ok()) co_return std::move(req).error();
  HttpClientRequest to_send = std::move(*req);
  auto resp = co_await client_->send(std::move(to_send));
  if (!resp.ok()) co_return transport_error(resp.error());
  // The body is read before the status is judged, since a failure is classified from its text as
  // well as its status and "retry-after" header.
  auto text = co_await resp->body.read_all();
  if (!text.ok()) co_return transport_error(text.error());
  if (!is_success(resp->status)) co_return classify_http_failure(resp->status, *text, resp->header("retry-after"));
  auto doc = parse_upstream_json(*text);
  if (!doc.ok()) co_return std::move(doc).error();
  co_return decode_messages_response(*doc);
}

boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> AnthropicProvider::stream_unmasked(
    const ModelConfig& model, const ModelRequest& request) {
  std::string body = co_await body_text(model, request, true);
  auto req = build_request(model.server_fallbacks, std::move(body));
  if (!req.ok()) co_return std::move(req).error();
  HttpClientRequest to_send = std::move(*req);
  auto resp = co_await client_->send(std::move(to_send));
  if (!resp.ok()) co_return transport_error(resp.error());
  if (!is_success(resp->status)) {
    // A broken read of the error body does not hide the refusal: the status is still classified,
    // with empty text.
    auto text = co_await resp->body.read_all();
    co_return classify_http_failure(resp->status, text.ok() ? std::string_view(*text) : std::string_view(),
                                    resp->header("retry-after"));
  }
  std::unique_ptr<ProviderStream> s = std::make_unique<MessagesStream>(std::move(resp->body));
  co_return s;
}

boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> MessagesStream::next() {
  for (;;) {
    SseItem item = co_await sse_.next();
    switch (item.kind) {
      case SseItem::Kind::End:
        co_return std::nullopt;
      case SseItem::Kind::Error:
        co_return ProviderResult<StreamEvent>(transport_error(item.error));
      case SseItem::Kind::Payload:
        if (auto out = decoder_.payload(item.payload)) co_return std::move(out);
        // This leaves the switch, not the loop: a payload with nothing to report, such as
        // "message_start", leads on to the next item, because an empty result would tell the
        // caller that the stream has ended.
        break;
    }
  }
}

Result<std::shared_ptr<Provider>> make_anthropic_provider(const ProviderConfig& config,
                                                          boost::asio::any_io_executor executor) {
  auto p = AnthropicProvider::create(config, std::move(executor));
  if (!p.ok()) return std::move(p).error();
  return std::shared_ptr<Provider>(std::move(*p));
}

}  // namespace zelph
