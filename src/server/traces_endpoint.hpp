// GET /v1/traces: the recorded trace rows of a time window, read through a
// fresh read-only connection of the trace store. The handler is a coroutine
// on the connection's strand; the flush and the read run on the blocking
// pool. The query readers are pure.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/http.hpp"
#include "store/trace_row.hpp"
#include "util/error.hpp"

namespace zelph {

class Router;

// The query string as a map: pairs split at "&", key and value at the first
// "=" (a pair without one has the empty value), "+" read as a blank and
// "%XY" decoded (a "%" not followed by two hex digits stays as written).
// Empty pairs are skipped; a repeated key keeps its last value. Never fails.
std::map<std::string, std::string> parse_query_map(std::string_view query);

// The listing parameters after their defaults and bounds.
struct TraceQuery {
  int64_t since_ms = 0;
  uint64_t limit = 200;
  bool all = false;
};

// A query parameter that could not be read: its name and why.
struct TraceQueryFault {
  std::string param;
  std::string message;
};

inline constexpr int64_t kDefaultTraceWindowMs = 3'600'000;
inline constexpr uint64_t kDefaultTraceLimit = 200;
inline constexpr uint64_t kMaxTraceLimit = 5000;

// since_ms: a signed 64-bit decimal with an optional "+" or "-", else
// `now_ms` - 3,600,000 (`now_ms` before the epoch counting as 0). limit:
// decimal digits with an optional "+", else 200; at most 5000 (so a number
// beyond 64 bits reads as 5000). all: true only for exactly "true" or "1".
// A since_ms or limit that is given but is not such a number (empty, a lone
// sign, "-1" for limit, "0x10") fails with its name and a message that names
// it.
Expected<TraceQuery, TraceQueryFault> read_trace_query(const std::map<std::string, std::string>& query, int64_t now_ms);

// Whether the listing hides a row of `surface` unless all rows are asked
// for: a surface beginning "label:" or "shadow:".
bool is_hidden_surface(std::string_view surface);

// One row as the listing writes it: the 23 columns in table order; scope,
// latency and token counts as signed 64-bit integers; cost and confidence
// null when not finite; absent optional values as null.
boost::json::object trace_row_json(const TraceRow& row);

// The handler: 404 "not_configured" ("no `store` configured") without a
// trace store; 400 "invalid_request_error" for a since_ms or limit it
// cannot read; otherwise the store's queue is flushed (its outcome
// ignored), the rows with ts_ms >= since_ms are read ascending, at most
// `limit`, and label and shadow rows dropped unless `all`; 200 {"traces",
// "dropped": the store's count of rows dropped on a full queue}. A store that
// cannot be opened or read is answered 500 "store_error" with the database
// error's message.
boost::asio::awaitable<HttpResponse> list_traces(std::shared_ptr<Router> router, HttpRequest& request);

}  // namespace zelph
