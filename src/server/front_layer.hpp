// The API-key check, the admin check, load shedding and request time-out in
// front of the route table: the state built once from the configuration, the
// key rules, and the layer itself. The state is read-only and shared (the semaphore counts by
// itself); the layer runs in the request's coroutine on its connection's
// strand.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "config/config.hpp"
#include "server/http.hpp"
#include "util/hash.hpp"
#include "util/semaphore.hpp"

namespace zelph {

struct FrontLayerState {
  // The accepted keys in the order read; null when no key is required. A
  // present but empty list refuses every key.
  std::shared_ptr<const std::vector<std::string>> api_keys;
  // The admin keys in the order read; null when `server.admin_keys_env` is
  // not set, and then the admin endpoints answer loopback clients only (and
  // of those only requests no web page could have sent). A present but empty
  // list refuses every request to them.
  std::shared_ptr<const std::vector<std::string>> admin_keys;
  std::shared_ptr<Semaphore> in_flight;
  // Whole milliseconds, at least 1.
  uint64_t request_timeout_ms = 1;
};

// The state of `config`: max(max_in_flight, 1) permits (`max_in_flight` in
// its place when given: what the descriptor limit leaves room for), the
// effective time-out and, when `server.api_keys_env` or `server.admin_keys_env`
// is set, the keys of that environment variable (read here, once; then
// warn_of_keyless_variables). Never fails.
FrontLayerState make_front_layer_state(const Config& config, std::optional<uint64_t> max_in_flight = std::nullopt);

// A key variable of the configuration that is named (or, for an `anthropic`
// provider, taken by default) but holds no key, and what that leaves refused.
struct KeylessVariable {
  std::string message;   // the WARN's text
  std::string variable;  // the variable's name
};

// The named key variables that are unset or hold no key, read from the
// environment now: the client-key variable first ("every request but
// /health is refused", with "unless it brings an admin key
// (server.admin_keys_env)" while admin keys exist), then the admin-key one
// ("every admin endpoint is refused, loopback clients included"), then, in
// name order, the key variable of each provider that some model uses
// (`api_key_env`, or ANTHROPIC_API_KEY for `anthropic` without it) that is
// unset, empty or not UTF-8 ("every call to its models fails (missing API
// key)" for `anthropic`, "calls to its models go out without a key" for the
// others). Empty when every such variable holds a key.
std::vector<KeylessVariable> keyless_variables(const Config& config);

// One WARN per keyless_variables entry, with the variable's name as the
// field "variable".
void warn_of_keyless_variables(const Config& config);

// The keys of an environment variable's value: split at every ",", Unicode
// white space trimmed from each piece, empty pieces dropped, order and
// duplicates kept. A value that is not valid UTF-8 gives no keys.
std::vector<std::string> parse_api_keys(std::string_view value);

// The key a request presents, untrimmed: a usable "authorization" value
// after "Bearer " or "bearer ", else a usable "api-key", else a usable
// "x-api-key"; none when neither applies. Usable: every byte visible ASCII or
// a tab; only the first value of each header counts.
std::optional<std::string_view> presented_key(const HttpRequest& request);

// A digest of the presented key with white space trimmed, under this
// process's keys: who the client is, for binding what its requests leave
// behind to it, without keeping the key. None when no key is presented.
std::optional<Digest128> presented_key_digest(const HttpRequest& request);

// A digest of the presented key with white space trimmed under fixed keys,
// the same in every run: the client's part of the identity its learned
// templates are served by. None when no key is presented.
std::optional<Digest128> presented_key_identity(const HttpRequest& request);

// Equality of two keys in a time that depends on the two lengths only.
bool keys_equal(std::string_view a, std::string_view b);

// The endpoints that change what every client is answered or show what every
// client asked: /v1/learn, /v1/routes, /v1/routes/export, /v1/routes/import,
// /v1/traces and /v1/decisions/reload (exact paths, any method).
bool is_admin_path(std::string_view path);

// Whether a Host value or authority (host, then an optional ":" and up to
// five digits of port) names this machine's loopback by itself: "localhost"
// in any case, an IPv4 literal in 127.0.0.0/8, or "::1" (or an IPv4 loopback
// mapped into IPv6), bracketed or, without a port, bare. Names are not looked
// up: any other name is not loopback, whatever it resolves to.
bool is_loopback_host(std::string_view authority);

// Whether a client at `peer` is on this machine's loopback interface:
// 127.0.0.0/8, ::1, or an IPv4 loopback address mapped into IPv6. An unknown
// peer is not.
bool is_loopback_peer(const std::optional<boost::asio::ip::address>& peer);

// The layer: 401 "authentication_error" for a missing or wrong key (never for
// the path "/health"; an admin key is accepted wherever a client key is).
// On an admin path, with admin keys set: 401 without an admin key, 403
// "permission_error" for a key that is only a client key; without admin keys:
// the client-key check, then 403 "permission_error" for a client that is not
// on the loopback interface, and then 403 for a request that may come from a
// web page in a local browser: one that names a host (in any "host" field, an
// absolute-form target or the HTTP/2 authority) that is not
// is_loopback_host, or names none, or carries an "origin", or a
// "sec-fetch-site" other than "none" and "same-origin". Then 503 "overloaded" when no permit is free,
// then the inner handler under the time-out; past it the inner handler is
// cancelled and the answer is 504 "timeout" (a blocking step of the handler
// on the pool runs on to its end there, unwaited; see
// run_blocking_detachable). The permit is held until the inner handler has
// answered or been cancelled. An event stream's events
// run after this layer has returned and are covered by neither.
HttpHandler front_layer(FrontLayerState state, HttpHandler inner);

}  // namespace zelph
