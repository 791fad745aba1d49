/*
 * Sends chat, streaming and embedding calls to OpenAI-style upstreams, hosted on Azure or not. A
 * call writes its JSON body, wraps it in a request with the URL and key header that fit the
 * configuration, sends it through the shared HttpClient, then sorts the outcome into transport
 * error, HTTP failure or decoded answer. The public calls are thin wrappers that pass the result
 * of their unmasked counterparts through the key filter. Settings are filled in once by create and
 * only read by the calls here.
 */
#include "providers/openai.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <utility>

#include "providers/clients.hpp"
#include "providers/openai_body.hpp"
#include "providers/openai_decode.hpp"
#include "providers/openai_stream.hpp"
#include "util/async.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// Pooled connections idle longer than this are not reused.
constexpr std::chrono::seconds kOpenAiPoolIdle{90};

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}


// Redirects fall outside as well: the HTTP client does not follow them, so a 3xx is handled as a
// failure.
bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace

// Fails only when the HTTP client cannot be made. A missing key is no error: requests then go out
// without a key header. The key is read from the environment here and not again, so this belongs
// to start-up, and a changed variable has no effect on an existing provider.
Result<std::shared_ptr<OpenAiProvider>> OpenAiProvider::create(const ProviderConfig& config, bool azure,
                                                               boost::asio::any_io_executor executor) {
  HttpClientOptions options = http_client_options(config.timeout_secs, config.connect_timeout_secs);
  options.pool_idle_timeout = kOpenAiPoolIdle;
  auto client = HttpClient::create(std::move(executor), options);
  if (!client.ok()) return Error(client.error().message);

  std::shared_ptr<OpenAiProvider> p(new OpenAiProvider());
  p->client_ = std::move(client).value();
  p->base_url_ = strip_trailing_slashes(config.base_url ? *config.base_url : std::string(kOpenAiBaseUrl));
  p->api_key_env_ = config.api_key_env;
  if (config.api_key_env) p->api_key_ = api_key_from_env(*config.api_key_env);
  p->api_version_ = config.api_version;
  p->azure_ = azure;
  // A configured style wins; without one, Azure gets the "api-key" header and other upstreams a
  // bearer token.
  p->auth_ = config.auth ? *config.auth : (azure ? AuthStyle::ApiKey : AuthStyle::Bearer);
  p->api_ = config.api;
  return p;
}

bool OpenAiProvider::uses_completion_token_limit() const {
  if (azure_) return true;
  constexpr std::string_view kSuffix = "/v1";
  std::string_view host = kOpenAiBaseUrl;
  // Cutting the version suffix leaves the bare host part, so a base URL on the same host with
  // another path matches as well. The length test keeps the subtraction from wrapping round.
  if (host.size() >= kSuffix.size() && host.substr(host.size() - kSuffix.size()) == kSuffix) {
    host.remove_suffix(kSuffix.size());
  }
  // substr stops at the end of the string, so a base URL shorter than the host simply compares
  // unequal.
  return std::string_view(base_url_).substr(0, host.size()) == host;
}

void OpenAiProvider::add_auth(HttpClientRequest& req) const {
  if (!api_key_) return;
  if (auth_ == AuthStyle::ApiKey) {
    // The sensitive flag keeps the key out of describe(), whichever of the two headers carries it.
    req.header("api-key", *api_key_, true);
  } else {
    req.header("authorization", "Bearer " + *api_key_, true);
  }
}

HttpClientRequest OpenAiProvider::build_request(const ModelConfig& model, std::string body) const {
  HttpClientRequest req;
  req.method = "POST";
  const bool chat_api = api_ == UpstreamApi::Chat;
  if (!azure_) {
    req.url = base_url_ + (chat_api ? "/chat/completions" : "/responses");
  } else if (!api_version_) {
    // Without an API version the Azure path is the versionless form, which names no deployment.
    req.url = base_url_ + (chat_api ? "/openai/v1/chat/completions" : "/openai/v1/responses");
  } else if (chat_api) {
    // Only this chat form puts the model into the path, as the deployment name; the Responses form
    // below does not.
    req.url = base_url_ + "/openai/deployments/" + model.model + "/chat/completions?api-version=" + *api_version_;
  } else {
    req.url = base_url_ + "/openai/responses?api-version=" + *api_version_;
  }
  req.body = std::move(body);
  req.header("content-type", "application/json");
  add_auth(req);
  return req;
}

// The configured chat API plays no part here: both kinds of provider use the same embeddings
// endpoints.
HttpClientRequest OpenAiProvider::build_embeddings_request(const ModelConfig& model, const std::string& text) const {
  HttpClientRequest req;
  req.method = "POST";
  if (!azure_) {
    req.url = base_url_ + "/embeddings";
  } else if (!api_version_) {
    req.url = base_url_ + "/openai/v1/embeddings";
  } else {
    req.url = base_url_ + "/openai/deployments/" + model.model + "/embeddings?api-version=" + *api_version_;
  }
  json::object body;
  body["model"] = model.model;
  body["input"] = text;
  req.body = write_json(body, JsonStyle::Compact);
  req.header("content-type", "application/json");
  add_auth(req);
  return req;
}

boost::asio::awaitable<ProviderResult<Completion>> OpenAiProvider::chat(const ModelConfig& model,
                                                                        const ModelRequest& request) {
  // Success and failure both pass through the filter, so each early return of chat_unmasked is
  // covered by this one line.
  co_return without_secret(co_await chat_unmasked(model, request), api_key_);
}

boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> OpenAiProvider::stream(
    const ModelConfig& model, const ModelRequest& request) {
  auto opened = without_secret(co_await stream_unmasked(model, request), api_key_);
  // The filter above has seen only the opening result. Events arrive after this call has returned,
  // so the stream itself is wrapped to mask them; without a key there is nothing to mask.
  if (opened.ok() && api_key_) co_return masking_stream(std::move(opened).value(), *api_key_);
  co_return opened;
}

boost::asio::awaitable<ProviderResult<std::vector<float>>> OpenAiProvider::embed(const ModelConfig& model,
                                                                                 const std::string& text) {
  co_return without_secret(co_await embed_unmasked(model, text), api_key_);
}

// Both arguments are held by reference across the wait, possibly while a pool thread reads them,
// so the caller must keep them alive and unchanged until it completes.
boost::asio::awaitable<std::string> OpenAiProvider::body_text(const ModelConfig& model, const ModelRequest& request,
                                                             bool stream) const {
  auto write = [&] {
    if (api_ == UpstreamApi::Responses) return responses_body_text(model, request, stream);
    return chat_completions_body_text(*this, model, request, stream);
  };
  co_return co_await run_placed(body_written_on_pool(request), write);
}

boost::asio::awaitable<ProviderResult<Completion>> OpenAiProvider::chat_unmasked(const ModelConfig& model,
                                                                                 const ModelRequest& request) {
  const bool responses = api_ == UpstreamApi::Responses;
  std::string body = co_await body_text(model, request, false);
  HttpClientRequest req = build_request(model, std::move(body));
  // A copy in the coroutine's own frame keeps the HTTP client alive across the waits below.
  std::shared_ptr<HttpClient> client = client_;
  auto resp = co_await client->send(std::move(req));
  if (!resp.ok()) co_return transport_error(resp.error());
  // The body is read before the status is looked at, since a failure is classified from its text
  // too. If the read itself fails, the transport error is returned whatever the status was.
  auto text = co_await resp->body.read_all();
  if (!text.ok()) co_return transport_error(text.error());
  // This has to come before parsing: the body of a failure need not be JSON, and a parse error
  // would hide the status.
  if (!is_2xx(resp->status)) co_return classify_http_failure(resp->status, *text, resp->header("retry-after"));
  auto parsed = parse_upstream_json(*text);
  if (!parsed.ok()) co_return std::move(parsed).error();
  if (responses) co_return decode_responses_answer(*parsed);
  co_return decode_chat_completion(*parsed, model);
}

boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> OpenAiProvider::stream_unmasked(
    const ModelConfig& model, const ModelRequest& request) {
  const bool responses = api_ == UpstreamApi::Responses;
  std::string body = co_await body_text(model, request, true);
  HttpClientRequest req = build_request(model, std::move(body));
  std::shared_ptr<HttpClient> client = client_;
  auto resp = co_await client->send(std::move(req));
  if (!resp.ok()) co_return transport_error(resp.error());
  if (!is_2xx(resp->status)) {
    auto text = co_await resp->body.read_all();
    // Unlike in chat, a failed read does not replace the HTTP failure: the status is already
    // known, so it is classified with an empty text.
    const std::string body_text = text.ok() ? std::move(text).value() : std::string();
    co_return classify_http_failure(resp->status, body_text, resp->header("retry-after"));
  }
  // A good answer is not read here. The body moves into the stream together with the client, and
  // later read failures surface through the stream instead of this result.
  std::unique_ptr<ProviderStream> out = responses ? make_responses_stream(client, std::move(resp->body))
                                                  : make_chat_completions_stream(client, std::move(resp->body));
  co_return std::move(out);
}

boost::asio::awaitable<ProviderResult<std::vector<float>>> OpenAiProvider::embed_unmasked(
    const ModelConfig& model, const std::string& text) {
  // Embedding bodies are written right here on the caller's thread, without the placement choice
  // body_text makes.
  HttpClientRequest req = build_embeddings_request(model, text);
  std::shared_ptr<HttpClient> client = client_;
  auto resp = co_await client->send(std::move(req));
  if (!resp.ok()) co_return transport_error(resp.error());
  auto body = co_await resp->body.read_all();
  if (!body.ok()) co_return transport_error(body.error());
  if (!is_2xx(resp->status)) co_return classify_http_failure(resp->status, *body);
  auto parsed = parse_upstream_json(*body);
  if (!parsed.ok()) co_return std::move(parsed).error();
  co_return decode_embedding(*parsed);
}

Result<std::shared_ptr<Provider>> make_openai_provider(const ProviderConfig& config, bool azure,
                                                       boost::asio::any_io_executor executor) {
  auto p = OpenAiProvider::create(config, azure, std::move(executor));
  if (!p.ok()) return p.error();
  // The conversion to the base type shares ownership of the same object.
  return std::shared_ptr<Provider>(std::move(p).value());
}

}  // namespace zelph
