#include "planner/executor_client.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "providers/http_client.hpp"
#include "util/async.hpp"
#include "util/block_arena.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// The body length the response announced; 0 when it did not, or not as one
// number.
size_t announced_length(const HttpClientResponse& response) {
  const std::optional<std::string_view> value = response.header("content-length");
  if (!value) return 0;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return 0;
  return static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX));
}

// How much of an executor's error body a failure text quotes.
constexpr size_t kExecutorErrorChars = 200;
// No executor exchange is given more than this, whatever the settings say,
// so the limit stays far inside what the HTTP client's timer can hold.
constexpr std::chrono::milliseconds kExecutorBudgetCap{kMaxTimeoutSecs * 1000};

void write_optional_text(JsonTextWriter& w, const std::optional<std::string>* text) {
  if (text != nullptr && *text) {
    w.string(**text);
  } else {
    w.null();
  }
}

// The bearer key as the environment holds it right now: none when the
// variable is unset or not valid UTF-8; an empty value is a key too.
std::optional<std::string> executor_key_now(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string key(value);
  if (!is_valid_utf8(key)) return std::nullopt;
  return key;
}

// `text` with every occurrence of the executor's key replaced: an executor
// that quotes the request back (its headers in an error page, say) must not
// put the key into a failure text, which is logged.
std::string without_executor_key(std::string text, const std::optional<std::string>& key) {
  if (!key || key->empty()) return text;
  static constexpr std::string_view kHidden = "[redacted]";
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, from)) {
    out.append(text, from, at - from);
    out.append(kHidden);
    from = at + key->size();
  }
  if (from == 0) return text;
  out.append(text, from, std::string::npos);
  return out;
}

size_t count_chars(std::string_view utf8) {
  return static_cast<size_t>(
      std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The head of an error body as a failure text quotes it: made valid UTF-8
// and rid of the key (the text is logged), then cut. Only as much of the
// body as can reach the quote is looked at, since an error page may be tens
// of megabytes: a head is enough once its first characters cannot change
// with more of the body (a cut character or key comes after them).
std::string executor_error_quote(std::string_view body, const std::optional<std::string>& key) {
  const size_t key_size = key ? key->size() : 0;
  const size_t settled = kExecutorErrorChars + key_size + 2;
  for (size_t head = 4 * settled;; head *= 2) {
    const bool whole = head >= body.size();
    std::string text = without_executor_key(utf8_lossy(body.substr(0, head)), key);
    if (whole || count_chars(text) >= settled) return truncate_chars(text, kExecutorErrorChars);
  }
}

// Replies at least this large are parsed into an arena.
constexpr size_t kArenaReply = size_t{1} << 20;

// Replies at least this large are parsed a few at a time.
constexpr size_t kLargeExecutorReply = size_t{8} << 20;
constexpr size_t kLargeRepliesAtOnce = 2;

// A turn to parse a large reply: a place in a channel of
// kLargeRepliesAtOnce places, given back when the turn ends. Sending waits
// while the channel is full; channel operations complete on the waiter's own
// executor, so one channel serves every shard.
using TurnChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

TurnChannel& large_reply_turns() {
  static TurnChannel turns(blocking_pool().get_executor(), kLargeRepliesAtOnce);
  return turns;
}

class LargeReplyTurn {
 public:
  LargeReplyTurn() = default;
  LargeReplyTurn(LargeReplyTurn&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  LargeReplyTurn& operator=(LargeReplyTurn&&) = delete;
  ~LargeReplyTurn() {
    if (held_) large_reply_turns().try_receive([](boost::system::error_code) {});
  }
  static LargeReplyTurn taken() {
    LargeReplyTurn t;
    t.held_ = true;
    return t;
  }

 private:
  bool held_ = false;
};

boost::asio::awaitable<LargeReplyTurn> large_reply_turn() {
  co_await large_reply_turns().async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return LargeReplyTurn::taken();
}

std::chrono::milliseconds executor_budget(const ExecutorConfig& settings, const Clock& clock, MonoTime deadline) {
  const auto configured = std::chrono::milliseconds(std::min<uint64_t>(
      settings.timeout_ms, static_cast<uint64_t>(kExecutorBudgetCap.count())));
  const MonoTime now = clock.now();
  if (deadline <= now) return std::chrono::milliseconds(0);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  return std::min(configured, left);
}

}  // namespace

std::string executor_request_body(const ExecutorCall& call) {
  std::string out;
  JsonTextWriter w(out);
  w.begin_object();
  w.key("op");
  w.string(call.op);
  w.key("params");
  w.value(json::value(*call.params));
  w.key("question");
  w.string(call.question);
  w.key("user");
  write_optional_text(w, call.user);
  w.key("tenant");
  write_optional_text(w, call.tenant);
  w.key("trace_id");
  w.string(call.trace_id);
  w.end_object();
  return out;
}

Result<ExecutorOutcome> read_executor_reply(std::string_view body) {
  // A large reply is parsed into an arena of its own (util/block_arena.hpp),
  // which goes when the last value in it does. A value moved out of it is
  // moved by construction: assigning it to a value of other storage would
  // copy it.
  json::storage_ptr storage;
  if (body.size() >= kArenaReply) storage = json::make_shared_resource<BlockArena>();
  Result<json::value> parsed = parse_json(body, std::move(storage));
  if (!parsed.ok()) return Error("executor did not return JSON");
  json::value reply = std::move(parsed).value();
  std::optional<std::string> answer;
  if (json::object* obj = reply.if_object()) {
    const json::value* ok = obj->if_contains("ok");
    const json::value* error = obj->if_contains("error");
    const bool refused = ok != nullptr && ok->is_bool() && !ok->get_bool();
    if (refused || (error != nullptr && !error->is_null())) {
      return Error("executor error: " + (error != nullptr ? write_json(*error) : std::string("null")));
    }
    if (const json::value* text = obj->if_contains("answer"); text != nullptr && text->is_string()) {
      answer = std::string(text->get_string());
    }
    if (json::value* data = obj->if_contains("data")) {
      return ExecutorOutcome{std::move(answer), json::value(std::move(*data))};
    }
  }
  return ExecutorOutcome{std::move(answer), json::value(std::move(reply))};
}

boost::asio::awaitable<Result<ExecutorOutcome>> call_executor(const ExecutorConfig& settings, HttpClient& client,
                                                              const Clock& clock, MonoTime deadline,
                                                              const ExecutorCall& call) {
  const std::chrono::milliseconds budget = executor_budget(settings, clock, deadline);
  if (budget < kMinExecutorBudget) co_return Error("no time left for the executor");

  HttpClientRequest request;
  request.method = "POST";
  request.url = settings.url;
  request.time_limit = budget;
  request.body = executor_request_body(call);
  request.header("content-type", "application/json");
  if (call.user != nullptr && *call.user) request.header("x-zelph-user", **call.user);
  if (call.tenant != nullptr && *call.tenant) request.header("x-zelph-tenant", **call.tenant);
  std::optional<std::string> key;
  if (settings.api_key_env) {
    key = executor_key_now(*settings.api_key_env);
    if (key) request.header("authorization", "Bearer " + *key, true);
  }

  HttpResult<HttpClientResponse> sent = co_await client.send(std::move(request));
  if (!sent.ok()) co_return Error(without_executor_key("executor unreachable: " + sent.error().message, key));
  HttpClientResponse response = std::move(sent).value();
  HttpResult<MappedText> body = co_await response.body.read_all_mapped(kHttpMaxBody, announced_length(response));
  if (!body.ok()) co_return Error(without_executor_key(body.error().message, key));
  if (response.status < 200 || response.status > 299) {
    co_return Error(fmt::format("executor {} {}: {}", response.status, response.reason(),
                                executor_error_quote(body->view(), key)));
  }
  // Parsing a reply of tens of megabytes takes long enough to stall every
  // other request of the shard: it runs on the blocking pool, which also
  // frees the body and the parsed value's leftovers. A parsed value takes a
  // few times its text, so only a few large replies are parsed at once and
  // the others wait their turn (a cancelled request stops waiting).
  std::optional<LargeReplyTurn> turn;
  if (body->size() >= kLargeExecutorReply) turn.emplace(co_await large_reply_turn());
  auto read = [text = std::move(*body)]() mutable {
    Result<ExecutorOutcome> outcome = read_executor_reply(text.view());
    text.clear();
    return outcome;
  };
  Result<ExecutorOutcome> outcome = co_await run_blocking(read);
  if (!outcome.ok()) co_return Error(without_executor_key(outcome.error().message(), key));
  co_return outcome;
}

}  // namespace zelph
