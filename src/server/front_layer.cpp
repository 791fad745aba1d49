#include "server/front_layer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <variant>

#include "server/errors.hpp"
#include "util/duration.hpp"
#include "util/race.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

bool usable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

asio::awaitable<HttpResponse> run_front_layer(FrontLayerState state, std::shared_ptr<const HttpHandler> inner,
                                       HttpRequest& request) {
  if (state.api_keys && request.path != "/health") {
    bool accepted = false;
    if (auto key = presented_key(request)) {
      std::string_view trimmed = trim_white_space(*key);
      for (const auto& k : *state.api_keys) {
        if (keys_equal(trimmed, k)) {
          accepted = true;
          break;
        }
      }
    }
    if (!accepted) co_return error_response_with(401, "authentication_error", "missing or invalid API key");
  }
  std::optional<Permit> permit = state.in_flight->try_acquire();
  if (!permit) co_return error_response_with(503, "overloaded", "server at max_in_flight; retry shortly");
  const auto timeout = duration_from_ms(state.request_timeout_ms);
  std::optional<HttpResponse> outcome;
  if (request.cancel_handler) {
    // Bounded in the serving coroutine itself: no coroutine is spawned for
    // the request's work, whatever the framing.
    outcome = co_await race_deadline_in_place((*inner)(request), timeout, request.cancel_handler);
  } else {
    // A request handed to the application directly, outside any exchange.
    outcome = co_await race_deadline((*inner)(request), timeout);
  }
  permit.reset();
  if (outcome) co_return std::move(*outcome);
  co_return error_response_with(
      504, "timeout",
      "request exceeded server.request_timeout_ms (" + std::to_string(state.request_timeout_ms) + " ms)");
}

}  // namespace

std::vector<std::string> parse_api_keys(std::string_view value) {
  std::vector<std::string> keys;
  if (!is_valid_utf8(value)) return keys;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    std::string_view piece = trim_white_space(value.substr(start, comma == std::string_view::npos ? value.npos
                                                                                                  : comma - start));
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

FrontLayerState make_front_layer_state(const Config& config, std::optional<uint64_t> max_in_flight) {
  const ServerConfig& server = config.server;
  FrontLayerState state;
  const uint64_t permits = std::max<uint64_t>(max_in_flight.value_or(server.effective_max_in_flight()), 1);
  state.in_flight = std::make_shared<Semaphore>(static_cast<size_t>(permits));
  state.request_timeout_ms = server.effective_request_timeout_ms(config.routing.max_latency_ms);
  if (server.api_keys_env) {
    const char* value = std::getenv(server.api_keys_env->c_str());
    state.api_keys = std::make_shared<const std::vector<std::string>>(
        value == nullptr ? std::vector<std::string>{} : parse_api_keys(value));
  }
  return state;
}

std::optional<std::string_view> presented_key(const HttpRequest& request) {
  if (auto auth = request.header("authorization"); auth && usable(*auth) && auth->size() >= 7 &&
                                                   (auth->starts_with("Bearer ") || auth->starts_with("bearer "))) {
    return auth->substr(7);
  }
  if (auto key = request.header("api-key"); key && usable(*key)) return key;
  if (auto key = request.header("x-api-key"); key && usable(*key)) return key;
  return std::nullopt;
}

bool keys_equal(std::string_view a, std::string_view b) {
  size_t diff = a.size() ^ b.size();
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<size_t>(x ^ y);
  }
  return diff == 0;
}

HttpHandler front_layer(FrontLayerState state, HttpHandler inner) {
  auto shared_inner = std::make_shared<const HttpHandler>(std::move(inner));
  return [state = std::move(state), shared_inner](HttpRequest& request) {
    return run_front_layer(state, shared_inner, request);
  };
}

}  // namespace zelph
