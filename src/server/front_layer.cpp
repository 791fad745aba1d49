/*
 * Decides, before the inner handler sees a request, whether its caller may make it and whether
 * there is room for it, then bounds how long the handler may take. Configuration and environment
 * are turned once into key lists, a semaphore and a time-out; each request's coroutine copies that
 * state, but the copies share one semaphore, so permits count across all of them. A null key list
 * means that none was configured, an empty one that no key can match, and the checks rely on that
 * difference. The order matters: a caller is refused before a permit is taken, and the permit goes
 * back before the answer is returned.
 */
#include "server/front_layer.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <variant>

#include "providers/http_client.hpp"
#include "server/errors.hpp"
#include "util/duration.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// The bytes are read as unsigned, so one of 0x80 or more compares above 0x7e instead of as a
// negative number. An empty value passes.
bool usable(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

bool matches_any(std::string_view key, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    if (keys_equal(key, k)) return true;
  }
  return false;
}

// The first two texts answer admin paths while an admin key list is set, the other four while
// there is none.
constexpr std::string_view kAdminKeyMissing = "missing or invalid admin key (server.admin_keys_env)";
constexpr std::string_view kClientKeyOnAdmin =
    "this endpoint needs an admin key (server.admin_keys_env); a client key may not call it";
constexpr std::string_view kAdminFromAfar =
    "this endpoint answers loopback clients only while server.admin_keys_env is not set";
constexpr std::string_view kAdminForeignHost =
    "this endpoint answers only requests addressed to localhost or a loopback address (Host) while "
    "server.admin_keys_env is not set";
constexpr std::string_view kAdminFromPage =
    "this endpoint answers no request that carries an Origin (a web page's) while server.admin_keys_env is not set";
constexpr std::string_view kAdminCrossSite =
    "this endpoint answers no cross-site browser request (Sec-Fetch-Site) while server.admin_keys_env is not set";

// Why a loopback request to an admin endpoint may still come from a web page
// the machine's browser runs, if it may: a page that rebinds its own name to
// 127.0.0.1 sends its name as the Host, and a page's fetch carries an Origin
// or a cross-site Sec-Fetch-Site. Every value of every such field counts, so
// that no second field or other framing slips past.
std::optional<std::string_view> browser_reason(const HttpRequest& request) {
  // An authority from the request target counts as naming the host, so a request without a Host
  // field can still pass.
  bool named = !request.authority.empty();
  if (named && !is_loopback_host(request.authority)) return kAdminForeignHost;
  for (const auto& [name, value] : request.headers) {
    // Names are compared byte for byte, so this relies on the headers being held under lower-case
    // names. The loop goes on after a good host, since a later field may still refuse.
    if (name == "host") {
      named = true;
      if (!is_loopback_host(value)) return kAdminForeignHost;
    } else if (name == "origin") {
      return kAdminFromPage;
    } else if (name == "sec-fetch-site") {
      const std::string_view site = trim_white_space(value);
      // "same-site" is refused along with "cross-site"; a request without the field, such as one
      // from a command-line client, is not.
      if (site != "none" && site != "same-origin") return kAdminCrossSite;
    }
  }
  // With no host named at all, nothing shows that the request was addressed to loopback, so it is
  // refused like a foreign one.
  if (!named) return kAdminForeignHost;
  return std::nullopt;
}

// The refusal of the key and admin checks, if any.
std::optional<HttpResponse> refuse_caller(const FrontLayerState& state, const HttpRequest& request) {
  // Skips the caller checks only: a health request still needs a permit and runs under the
  // time-out.
  if (request.path == "/health") return std::nullopt;
  std::optional<std::string_view> key = presented_key(request);
  // The configured keys were trimmed when parsed, so the presented one must be too, or "Bearer  k1
  // " would not match "k1".
  if (key) key = trim_white_space(*key);
  // Both flags stay false when the matching list is null, so a missing list never makes anyone an
  // admin or a client.
  const bool admin = key && state.admin_keys && matches_any(*key, *state.admin_keys);
  const bool client = key && state.api_keys && matches_any(*key, *state.api_keys);
  if (!is_admin_path(request.path)) {
    // When only admin keys are configured, api_keys is null and ordinary paths need no key.
    if (state.api_keys && !client && !admin) {
      return error_response_with(401, "authentication_error", "missing or invalid API key");
    }
    return std::nullopt;
  }
  // This branch always returns, so with admin keys set the loopback and browser checks below do
  // not apply. The admin test comes first: a key in both lists counts as an admin's.
  if (state.admin_keys) {
    if (admin) return std::nullopt;
    if (client) return error_response_with(403, "permission_error", kClientKeyOnAdmin);
    return error_response_with(401, "authentication_error", kAdminKeyMissing);
  }
  // No admin list exists from here on, so a caller must pass every remaining check: a client key
  // if any are required, then a loopback peer, then no sign of a web page.
  if (state.api_keys && !client) return error_response_with(401, "authentication_error", "missing or invalid API key");
  if (!is_loopback_peer(request.peer)) return error_response_with(403, "permission_error", kAdminFromAfar);
  if (auto why = browser_reason(request)) return error_response_with(403, "permission_error", *why);
  return std::nullopt;
}

// State and handler pointer are taken by value so that they live in the coroutine's frame across
// its suspensions. The request is a reference and must outlive the coroutine.
asio::awaitable<HttpResponse> run_front_layer(FrontLayerState state, std::shared_ptr<const HttpHandler> inner,
                                       HttpRequest& request) {
  if (auto refused = refuse_caller(state, request)) co_return std::move(*refused);
  // Nothing is awaited for a permit: a full server answers 503 at once instead of queueing the
  // request.
  std::optional<Permit> permit = state.in_flight->try_acquire();
  if (!permit) co_return error_response_with(503, "overloaded", "server at max_in_flight; retry shortly");
  const auto timeout = duration_from_ms(state.request_timeout_ms);
  // Still empty after the race when the time-out won, which is what leads to the 504 below.
  std::optional<HttpResponse> outcome;
  // A handler that has begun a change answers for it: past its hold, the
  // time-out no longer turns its answer into a 504. Only the admin endpoints
  // make such changes (learning and importing routes).
  if (is_admin_path(request.path)) request.deadline_hold = std::make_shared<DeadlineHold>();
  if (request.cancel_handler) {
    // Bounded in the serving coroutine itself: no coroutine is spawned for
    // the request's work, whatever the framing.
    outcome = co_await race_deadline_in_place((*inner)(request), timeout, request.cancel_handler,
                                              request.deadline_hold);
  } else {
    // A request handed to the application directly, outside any exchange.
    outcome = co_await race_deadline((*inner)(request), timeout, request.deadline_hold);
  }
  // Given back here, not at the end of the frame, so that handing over the answer holds no permit.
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
    // The last piece is stored before the loop ends, so a value without a comma still gives its
    // key: "k1, ,k2," gives "k1" and "k2".
    if (!piece.empty()) keys.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

FrontLayerState make_front_layer_state(const Config& config, std::optional<uint64_t> max_in_flight) {
  const ServerConfig& server = config.server;
  FrontLayerState state;
  // A limit of 0 becomes 1; with no permits every request past the caller checks would get a 503.
  const uint64_t permits = std::max<uint64_t>(max_in_flight.value_or(server.effective_max_in_flight()), 1);
  state.in_flight = std::make_shared<Semaphore>(static_cast<size_t>(permits));
  state.request_timeout_ms = server.effective_request_timeout_ms(config.routing.max_latency_ms);
  auto keys_of = [](const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    // An unset variable gives an empty list, not a null one, so a mistyped variable name closes
    // the endpoints instead of opening them.
    return std::make_shared<const std::vector<std::string>>(value == nullptr ? std::vector<std::string>{}
                                                                             : parse_api_keys(value));
  };
  if (server.api_keys_env) state.api_keys = keys_of(*server.api_keys_env);
  if (server.admin_keys_env) state.admin_keys = keys_of(*server.admin_keys_env);
  // No key can match then: said at start, not left for the first refusal.
  warn_of_keyless_variables(config);
  return state;
}

std::vector<KeylessVariable> keyless_variables(const Config& config) {
  const ServerConfig& server = config.server;
  // Unset and NoKey have the same effect on requests; they are told apart only for the wording of
  // the message.
  enum class Held { Keys, Unset, NoKey };
  auto held = [](const std::string& variable) {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr) return Held::Unset;
    return parse_api_keys(value).empty() ? Held::NoKey : Held::Keys;
  };
  auto opening = [](std::string_view key, Held h) {
    return "server." + std::string(key) +
           (h == Held::Unset ? " names an unset variable: " : " names a variable that holds no key: ");
  };
  std::vector<KeylessVariable> found;
  // An admin variable that is not named counts as Keys so that no warning is made for it. Hence
  // the test below also asks whether it is named, and any other value here means that
  // admin_keys_env is set.
  const Held admin = server.admin_keys_env ? held(*server.admin_keys_env) : Held::Keys;
  if (server.api_keys_env) {
    if (const Held client = held(*server.api_keys_env); client != Held::Keys) {
      // An admin key is accepted wherever a client key is.
      std::string message = opening("api_keys_env", client) + "every request but /health is refused";
      if (server.admin_keys_env && admin == Held::Keys) {
        message += " unless it brings an admin key (server.admin_keys_env)";
      }
      found.push_back({std::move(message), *server.api_keys_env});
    }
  }
  if (admin != Held::Keys) {
    found.push_back({opening("admin_keys_env", admin) + "every admin endpoint is refused, loopback clients included",
                     *server.admin_keys_env});
  }
  // A provider without its key fails every call (anthropic) or sends it
  // without one, for the upstream to refuse; one that no model names is
  // never called.
  for (const auto& [name, provider] : config.providers) {
    const std::optional<std::string> variable = provider.key_env();
    if (!variable || api_key_from_env(*variable)) continue;
    // The lambda captures name through an initializer because it is a structured binding, which
    // not every compiler lets a lambda capture directly.
    const bool used = std::any_of(config.models.begin(), config.models.end(),
                                  [&name = name](const ModelConfig& m) { return m.provider == name; });
    if (!used) continue;
    const bool unset = std::getenv(variable->c_str()) == nullptr;
    // Reads as "providers.x.api_key_env names an unset variable: ..." when the configuration names
    // the variable, and as "providers.x reads its key from V, an unset variable: ..." when V is
    // the provider's default.
    std::string message = "providers." + name +
                          (provider.api_key_env ? ".api_key_env names " : " reads its key from " + *variable + ", ") +
                          (unset ? "an unset variable: " : "a variable that holds no key: ") +
                          (provider.kind == ProviderKind::Anthropic
                               ? "every call to its models fails (missing API key)"
                               : "calls to its models go out without a key");
    found.push_back({std::move(message), *variable});
  }
  return found;
}

// Messages and fields carry the variable's name, never its value, so no key reaches the log.
void warn_of_keyless_variables(const Config& config) {
  for (const KeylessVariable& k : keyless_variables(config)) {
    log::warn(kTargetCli, k.message, {{"variable", k.variable}});
  }
}

std::optional<std::string_view> presented_key(const HttpRequest& request) {
  // Another scheme, such as "Basic", or an unusable value falls through to the next header.
  // "Bearer " with nothing after it presents an empty key, which matches nothing, as parsing drops
  // empty keys.
  if (auto auth = request.header("authorization"); auth && usable(*auth) && auth->size() >= 7 &&
                                                   (auth->starts_with("Bearer ") || auth->starts_with("bearer "))) {
    return auth->substr(7);
  }
  if (auto key = request.header("api-key"); key && usable(*key)) return key;
  if (auto key = request.header("x-api-key"); key && usable(*key)) return key;
  return std::nullopt;
}

// The key is not checked against any list. The same key gives the same digest whichever header
// carried it.
std::optional<Digest128> presented_key_digest(const HttpRequest& request) {
  std::optional<std::string_view> key = presented_key(request);
  if (!key) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*key);
  SipHasher h = keyed_digest_hasher();
  h.write(trimmed.data(), trimmed.size());
  return h.finish128();
}

// The constants, the round counts and the trimming must stay as they are: changing one changes
// every client's digest, and what was kept under the old identity would no longer be found for it.
std::optional<Digest128> presented_key_identity(const HttpRequest& request) {
  std::optional<std::string_view> key = presented_key(request);
  if (!key) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*key);
  // Fixed keys: a digest that stays the client's across restarts. It is
  // hashed again under the gateway's identity key before anything keeps it.
  SipHasher h(0x7a656c7068696431ULL, 0x636c69656e746b31ULL, 2, 4, /*wide=*/true);
  h.write(trimmed.data(), trimmed.size());
  return h.finish128();
}

bool keys_equal(std::string_view a, std::string_view b) {
  // Starting from the lengths is needed because the shorter key is padded with zero bytes: "a" and
  // "a\0" differ in no byte of the loop, but 1 ^ 2 = 3 keeps diff nonzero. The loop has no early
  // exit, so its time does not show where the keys differ.
  size_t diff = a.size() ^ b.size();
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<size_t>(x ^ y);
  }
  return diff == 0;
}

// A new endpoint that affects or shows other clients' requests must be added here, or the layer
// treats it as an ordinary path and gives it no deadline hold.
bool is_admin_path(std::string_view path) {
  return path == "/v1/learn" || path == "/v1/routes" || path == "/v1/routes/export" || path == "/v1/routes/import" ||
         path == "/v1/traces" || path == "/v1/decisions/reload";
}

bool is_loopback_peer(const std::optional<asio::ip::address>& peer) {
  if (!peer) return false;
  if (peer->is_v4()) return peer->to_v4().is_loopback();
  const asio::ip::address_v6 v6 = peer->to_v6();
  // A socket that serves both IP versions reports an IPv4 client as ::ffff:127.0.0.1. The IPv6
  // test is true for ::1 alone, so the address is unmapped first.
  if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

bool is_loopback_host(std::string_view authority) {
  authority = trim_white_space(authority);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the bracket closes at 4, so host is the three characters "::1", rest is ":80"
    // and port is "80".
    host = authority.substr(1, close - 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
    }
  } else if (std::count(authority.begin(), authority.end(), ':') == 1) {
    // Exactly one colon separates a port, as in "localhost:8080". A bare "::1" has two and stays
    // whole as the host.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // Only the form of the port is checked, not its range; an empty one, as in "localhost:", passes.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // The length is compared first because std::equal reads as many characters of the literal as
  // host has.
  if (host.size() == 9 && std::equal(host.begin(), host.end(), "localhost", [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
      })) {
    return true;
  }
  // Only an address literal as such: no name is looked up here.
  boost::system::error_code ec;
  const std::string literal(host);
  const asio::ip::address address = host.find(':') != std::string_view::npos
                                        ? asio::ip::address(asio::ip::make_address_v6(literal, ec))
                                        : asio::ip::address(asio::ip::make_address_v4(literal, ec));
  // Any other name, and an empty host, fails to parse and ends here; the address made on failure
  // must not be looked at.
  if (ec) return false;
  return is_loopback_peer(address);
}

HttpHandler front_layer(FrontLayerState state, HttpHandler inner) {
  // Moved once into shared ownership: each request's coroutine holds the pointer, so the handler
  // outlives the layer while a request still runs.
  auto shared_inner = std::make_shared<const HttpHandler>(std::move(inner));
  return [state = std::move(state), shared_inner](HttpRequest& request) {
    return run_front_layer(state, shared_inner, request);
  };
}

}  // namespace zelph
