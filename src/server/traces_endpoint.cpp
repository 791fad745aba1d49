/*
 * Answers the trace listing by turning a raw query string into a bounded read of the trace store.
 * The query is split and decoded into a map, the map is checked into a TraceQuery, and only then
 * is the store touched: flushed, read, filtered by surface and written as JSON. The helpers before
 * the handler keep no state, so a bad parameter is refused before any waiting starts.
 */
#include "server/traces_endpoint.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "api/explanation_json.hpp"
#include "router/router.hpp"
#include "server/errors.hpp"
#include "store/store_async.hpp"
#include "util/char_codes.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Decodes in one pass, so "%2541" gives "%41" and not "A". The output is never longer than the
// input, which the reserve relies on.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && hex_digit_value(s[i + 1]) >= 0 && hex_digit_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the byte "A". Bytes above 127 are stored as they come, with
      // no check that they form valid UTF-8.
      out.push_back(static_cast<char>(hex_digit_value(s[i + 1]) * 16 + hex_digit_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The whole text as a number of type T in base 10, or none.
template <typename T>
std::optional<T> parse_whole(std::string_view s) {
  T v{};
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, v);
  // The end check refuses trailing text such as "12x"; a number out of range for T comes back as
  // an error code, so it gives none too.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

std::optional<int64_t> parse_i64(std::string_view s) {
  // std::from_chars accepts a leading "-" but not a "+", so the plus is removed here.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    // "+-5" is no number.
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  return parse_whole<int64_t>(s);
}

// Decimal digits after an optional "+"; a number beyond 64 bits reads as
// the largest, which every cap brings down.
std::optional<uint64_t> parse_count(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  // With only digits left, overflow is the one way parse_whole can still fail, which is why its
  // empty result can be read as the largest value below.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return parse_whole<uint64_t>(s).value_or(std::numeric_limits<uint64_t>::max());
}

}  // namespace

std::map<std::string, std::string> parse_query_map(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // Splitting comes before decoding, so an escaped separator stays data: "q=a%26b" gives the
    // value "a&b", not a second pair.
    std::string key = form_decode(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

Expected<TraceQuery, TraceQueryFault> read_trace_query(const std::map<std::string, std::string>& query,
                                                       int64_t now_ms) {
  // Clamping the clock to 0 first also keeps the subtraction from overflowing; at 0 the window
  // starts at -3600000.
  TraceQuery q;
  // A clock before 1970 counts as standing at the epoch.
  q.since_ms = std::max<int64_t>(now_ms, 0) - kDefaultTraceWindowMs;
  if (auto it = query.find("since_ms"); it != query.end()) {
    std::optional<int64_t> since = parse_i64(it->second);
    if (!since) {
      return TraceQueryFault{"since_ms",
                             "query parameter `since_ms` must be a whole number of milliseconds since the Unix epoch "
                             "(decimal digits after an optional sign)"};
    }
    q.since_ms = *since;
  }
  if (auto it = query.find("limit"); it != query.end()) {
    std::optional<uint64_t> limit = parse_count(it->second);
    if (!limit) {
      return TraceQueryFault{"limit",
                             "query parameter `limit` must be a whole number of rows, 0 or more (decimal digits)"};
    }
    // 0 is accepted and stays 0; 9000 becomes 5000.
    q.limit = std::min(*limit, kMaxTraceLimit);
  }
  // Unlike the two parameters above, an unknown value such as "TRUE" is no error and simply leaves
  // the hidden rows out.
  if (auto it = query.find("all"); it != query.end()) q.all = it->second == "true" || it->second == "1";
  return q;
}

bool is_hidden_surface(std::string_view surface) {
  return surface.starts_with("label:") || surface.starts_with("shadow:");
}

// Boost.JSON objects keep insertion order, so the order of these assignments is the order of the
// keys in the answer.
json::object trace_row_json(const TraceRow& row) {
  json::object o;
  o["id"] = row.id;
  o["ts_ms"] = row.ts_ms;
  o["surface"] = row.surface;
  o["scope"] = static_cast<int64_t>(row.scope);
  o["user_hash"] = json_opt_string(row.user_hash);
  o["question"] = json_opt_string(row.question);
  o["shape"] = row.shape;
  o["served_by"] = row.served_by;
  o["intent"] = row.intent;
  o["tier"] = row.tier;
  o["phase"] = row.phase;
  o["tool"] = json_opt_string(row.tool);
  o["tool_args"] = json_opt_string(row.tool_args);
  o["call_id"] = json_opt_string(row.call_id);
  o["result_for"] = json_opt_string(row.result_for);
  // An absent value is written as null and not left out, so the key is present in every row.
  if (row.result_error) {
    o["result_error"] = *row.result_error;
  } else {
    o["result_error"] = nullptr;
  }
  o["outcome"] = row.outcome;
  o["latency_ms"] = static_cast<int64_t>(row.latency_ms);
  o["input_tokens"] = static_cast<int64_t>(row.input_tokens);
  o["output_tokens"] = static_cast<int64_t>(row.output_tokens);
  o["cost_usd"] = json_f64(row.cost_usd);
  o["confidence"] = json_f64(row.confidence);
  o["error"] = json_opt_string(row.error);
  return o;
}

asio::awaitable<HttpResponse> list_traces(std::shared_ptr<Router> router, HttpRequest& request) {
  const std::map<std::string, std::string> query = parse_query_map(request.query);
  // Checked before the parameters are read: without a store, even a malformed `limit` gets the
  // 404.
  if (!router->trace_store) co_return error_response_with(404, "not_configured", "no `store` configured");
  TraceStore& store = *router->trace_store;
  Expected<TraceQuery, TraceQueryFault> read = read_trace_query(query, router->health().clock().wall_ms());
  if (!read.ok()) co_return invalid_request(read.error().message, read.error().param);
  const TraceQuery q = read.value();

  // What was queued before this request is committed first; a slow or gone
  // writer does not stop the listing.
  std::shared_ptr<TraceStore> held(router, &store);
  // `held` points at the store but shares ownership of the Router, so the store stays alive for as
  // long as the flush holds it.
  co_await flush_async(std::move(held));
  Result<std::vector<TraceRow>> rows =
      co_await read_traces_async(store.path(), q.since_ms, static_cast<int64_t>(q.limit));
  if (!rows.ok()) co_return error_response_with(500, "store_error", rows.error().message());

  json::array traces;
  for (const TraceRow& row : rows.value()) {
    // Hidden rows are dropped after the read has applied `limit`, so they use up places: with a
    // limit of 200 and 150 hidden rows among those read, at most 50 are listed.
    if (!q.all && is_hidden_surface(row.surface)) continue;
    traces.push_back(trace_row_json(row));
  }
  json::object out;
  out["traces"] = std::move(traces);
  // The store's own count; rows skipped by the filter above are not in it.
  out["dropped"] = store.dropped();
  co_return json_text_response(write_json(out));
}

}  // namespace zelph
