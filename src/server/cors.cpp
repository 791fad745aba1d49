#include "server/cors.hpp"

#include <optional>
#include <string_view>

#include "server/front_layer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

std::optional<std::string> allowed_origin(const std::vector<std::string>& origins, const HttpRequest& request) {
  auto origin = request.header("origin");
  if (!origin) return std::nullopt;
  for (unsigned char c : *origin) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  }
  for (const auto& entry : origins) {
    if (entry == "*" || entry == *origin) return std::string(*origin);
  }
  return std::nullopt;
}

asio::awaitable<HttpResponse> run_cors(std::shared_ptr<const std::vector<std::string>> origins, bool admin_keys,
                                       std::shared_ptr<const HttpHandler> inner, HttpRequest& request) {
  // Without admin keys the admin endpoints trust a loopback request as it
  // comes, and a page in a local browser sends one too: no origin gets a
  // preflight or a grant there. With admin keys a page needs one of them,
  // which no browser sends by itself, so a configured origin is granted
  // there as anywhere.
  if (!admin_keys && is_admin_path(request.path)) co_return co_await (*inner)(request);
  std::optional<std::string> origin = allowed_origin(*origins, request);
  if (!origin) co_return co_await (*inner)(request);
  if (request.method == "OPTIONS") {
    HttpResponse preflight;
    preflight.status = 204;
    auto asked = request.header("access-control-request-headers");
    preflight.headers = {
        {"access-control-allow-origin", *origin},
        {"access-control-allow-methods", "GET, POST, OPTIONS"},
        {"access-control-allow-headers", asked ? std::string(*asked) : std::string("authorization, content-type")},
        {"access-control-max-age", "600"},
        {"vary", "Origin"},
    };
    co_return preflight;
  }
  HttpResponse answer = co_await (*inner)(request);
  answer.set_header("access-control-allow-origin", std::move(*origin));
  answer.set_header("vary", "Origin");
  co_return answer;
}

}  // namespace

HttpHandler cors_layer(std::shared_ptr<const std::vector<std::string>> origins, bool admin_keys, HttpHandler inner) {
  auto shared_inner = std::make_shared<const HttpHandler>(std::move(inner));
  return [origins = std::move(origins), admin_keys, shared_inner](HttpRequest& request) {
    return run_cors(origins, admin_keys, shared_inner, request);
  };
}

}  // namespace zelph
