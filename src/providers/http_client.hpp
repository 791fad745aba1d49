// The upstream HTTP client of the provider clients: plain http:// upstreams
// through an HTTP/1.1 engine of our own on Asio sockets, https:// (and
// everything when a proxy is configured) through libcurl's multi interface
// driven by Asio, each on one strand per client lane. One client is shared by every call
// of a provider; `send` and the body reads may be awaited from any thread of
// the io_context the client was made with, by a coroutine that runs on a
// strand of its own (Asio emits a cancellation on the cancelling thread, and
// only the caller's strand orders it against the completion of the wait).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/http_types.hpp"
#include "util/mapped_pages.hpp"

namespace zelph {

class IoPool;

namespace detail {
struct HttpClientImpl;
struct Http1Lane;

// What a response body reads from: a transfer of one of the client's
// engines. Touched by one reader at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The next chunk (never empty), none at the end, or the failure once.
  virtual boost::asio::awaitable<HttpResult<std::optional<std::string>>> next() = 0;
  // What next() would hand out without waiting (a chunk, the end, the
  // failure), taken now when the caller runs on the transfer's own executor;
  // none when next() has to be awaited.
  virtual std::optional<HttpResult<std::optional<std::string>>> take_ready() { return std::nullopt; }
  // The reader is gone: ends the transfer unless it has ended already.
  virtual void drop() = 0;
  virtual size_t buffered_bytes() const = 0;
};
}  // namespace detail

// Target of the client's own log events.
inline constexpr std::string_view kTargetHttp = "zelphgw::providers::http";

// The time-outs of a client built without settings of its own: the
// defaults of a provider's configuration.
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{120'000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{3'000};

// Every client has both time-outs; there is no "unlimited". A time-out of 0
// (or less) is an immediate one: every send fails at once with a Timeout
// error and nothing is sent.
struct HttpClientOptions {
  // Whole exchange, from connecting until the body has been read to its end
  // (a streamed body included).
  std::chrono::milliseconds request_timeout = kDefaultRequestTimeout;
  // Connecting (TCP and TLS).
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // Pooled connections idle this long are not reused and get closed.
  std::optional<std::chrono::seconds> pool_idle_timeout;
};

// Client options from configured whole seconds (the clamp of every client:
// settings beyond kMaxTimeoutSecs are cut to it, so the millisecond count
// cannot overflow; 0 stays 0, an immediate time-out).
inline constexpr uint64_t kMaxTimeoutSecs = 10ULL * 365 * 24 * 3600;
std::chrono::milliseconds timeout_from_secs(uint64_t secs);
HttpClientOptions http_client_options(uint64_t timeout_secs, uint64_t connect_timeout_secs);

// The API key held by environment variable `name`: none when the variable is
// unset, empty or not valid UTF-8. The one reader of keys for every client;
// called at start-up only (getenv races a concurrent setenv).
std::optional<std::string> api_key_from_env(const std::string& name);

// The body of one response, read as a pull stream of chunks. The transfer
// reads ahead only a bounded amount and then waits for the reader, so a slow
// reader slows the upstream down instead of filling memory. Dropping the
// body (or cancelling a coroutine that awaits it) removes the transfer at
// once and closes its connection unless the body had been read to its end,
// in which case the connection went back to the pool already.
// Read by one coroutine at a time.
class HttpBody {
 public:
  HttpBody() = default;
  explicit HttpBody(std::shared_ptr<detail::BodySource> t) : t_(std::move(t)) {}
  HttpBody(HttpBody&&) noexcept = default;
  HttpBody& operator=(HttpBody&& o) noexcept;
  HttpBody(const HttpBody&) = delete;
  HttpBody& operator=(const HttpBody&) = delete;
  ~HttpBody();

  // The next chunk of bytes (never empty), none at the end of the body, or
  // the read failure (time-out, connection cut, body shorter than announced).
  // The failure comes after every byte received before it; once it has been
  // handed out the body answers the end.
  boost::asio::awaitable<HttpResult<std::optional<std::string>>> next();

  // The rest of the body as chunks of up to kHttpReadAhead bytes (small
  // pieces are gathered), or the read failure.
  // A body of more than `max_bytes` fails with kind TooLarge ("response body
  // larger than {max_bytes} bytes") and is dropped at once, which ends the
  // transfer. Each byte is copied once, as it arrives: a caller that joins a
  // large body can do so off the caller's thread (join_chunks).
  boost::asio::awaitable<HttpResult<std::vector<std::string>>> read_chunks(size_t max_bytes = kHttpMaxBody);

  // The rest of the body as one text, or the read failure, as read_chunks.
  // `expected`, the length the response announced (0: unknown), is reserved
  // up front (up to `max_bytes`) and each chunk goes straight into it: a
  // large body is copied once, into memory taken once, on the caller's
  // thread. Of unknown length, the chunks are joined at the end.
  boost::asio::awaitable<HttpResult<std::string>> read_all(size_t max_bytes = kHttpMaxBody, size_t expected = 0);

  // As read_all, into mapped pages (util/mapped_pages.hpp): for a body that
  // may be tens of megabytes, whose memory is then taken and given back
  // without stalling the process's other threads.
  boost::asio::awaitable<HttpResult<MappedText>> read_all_mapped(size_t max_bytes = kHttpMaxBody,
                                                                 size_t expected = 0);

  // Bytes received and not yet handed out; for tests of the read-ahead bound.
  size_t buffered_bytes() const;

 private:
  void drop();
  // read_all's loop for either kind of text.
  template <typename Text>
  boost::asio::awaitable<HttpResult<Text>> read_into(Text out, size_t max_bytes);
  std::shared_ptr<detail::BodySource> t_;
};

// `chunks` as one text; a single chunk is moved, not copied. Frees the chunks.
std::string join_chunks(std::vector<std::string>&& chunks);

// The idle upstream connections the plain HTTP/1.1 engine keeps over the
// whole process, every client and lane together.
inline constexpr size_t kIdleUpstreamBound = 64;

// The idle connections libcurl keeps over the whole process (https, and
// everything behind a proxy): every libcurl lane of every client keeps an
// equal share of them, at least one, so with more lanes than this the
// figure is the number of lanes. HTTP/2 carries many requests on one
// connection, so small shares cost little.
inline constexpr size_t kIdleCurlBound = 64;

// The idle connections one libcurl lane keeps when the process has `lanes`
// of them: kIdleCurlBound shared out, at least one.
size_t curl_lane_share(size_t lanes);

// The libcurl lanes of the process now (one per pool thread and one more,
// for every client). Any thread.
size_t curl_lane_count();

// Descriptors a libcurl lane holds of its own once it carries a transfer:
// its multi handle's wake-up pair. A lane that never carries one holds none.
inline constexpr size_t kCurlLaneDescriptors = 2;

// Whether a request to `url` goes through libcurl (https, credentials in the
// URL, any proxy variable set) rather than the plain HTTP/1.1 engine. Any
// thread.
bool sent_through_libcurl(std::string_view url);

// Descriptors one upstream socket of a request in flight to `url` takes:
// two through libcurl (its own and the duplicate the client watches it
// through), one through the plain HTTP/1.1 engine. Any thread.
size_t descriptors_per_upstream_socket(std::string_view url);

// Closes the idle upstream connections of every client of the process (each
// lane on its own executor, soon after the call; a libcurl lane with
// transfers in flight when its last one ends): when descriptors run short,
// these go first. Any thread.
void release_idle_upstream_connections();

// The most the transfer reads ahead of the body's reader.
inline constexpr size_t kHttpReadAhead = 64 * 1024;

struct HttpClientResponse {
  uint16_t status = 0;
  // In wire order, names as sent; the head of the final response only.
  std::vector<std::pair<std::string, std::string>> headers;
  HttpBody body;

  // The reason phrase from our own table, never the one on the wire.
  std::string_view reason() const { return reason_phrase(status); }
  // The first header of that name (compared without letter case).
  std::optional<std::string_view> header(std::string_view name) const;
};

class HttpClient {
 public:
  // A client whose transfers run on `executor` (through a strand of its own).
  // The io_context behind the executor must outlive the client and every
  // response it handed out. Dropping the client with transfers in flight is
  // allowed: each transfer keeps the client's machinery alive until it ends
  // or its response is dropped. Each libcurl lane makes its handle with its
  // first transfer; a transfer for which none can be made fails.
  // Proxies come from the usual environment variables (http_proxy,
  // HTTP_PROXY, all_proxy, ALL_PROXY, read here: when any is set, libcurl
  // sends every request) and TLS peers are checked against the system's CA
  // store (libcurl's defaults, read once for the process; see
  // providers/tls_connect.hpp, which also bounds the new TLS connections in
  // progress per upstream: a send beyond them waits for a place, and one
  // that gets none in time fails with kind LocalShortage).
  //
  // When the process runs a connection pool (see util/io_pool.hpp), the
  // client also gets one lane per pool thread, each with its own multi
  // handle and connection pools on that thread's io_context: a send awaited
  // on a pool thread runs entirely on that thread, and only sends from other
  // threads go through `executor`. The pool, too, must then outlive the
  // client and its responses.
  static HttpResult<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                        HttpClientOptions options = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // Sends the request and completes when the head of the final response has
  // arrived; the body is then read through the response's HttpBody. Fails
  // when the request cannot be built (an unusable URL, a header value with a
  // control character: nothing is sent then), when connecting fails (kind
  // Connect), on a time-out (kind Timeout; at once, without sending, when
  // either time-out of the options or the request's time limit is 0) or any
  // other transfer failure. A non-2xx status is no failure; a redirect is
  // such a status too and is never followed. Cancelling the awaiting
  // coroutine removes the transfer at once.
  boost::asio::awaitable<HttpResult<HttpClientResponse>> send(HttpClientRequest request);

  const HttpClientOptions& options() const;

  // How many pool lanes the client has (0 without a connection pool).
  size_t lane_count() const { return lanes_.size(); }

 private:
  HttpClient() = default;
  // The lane of the calling thread, or the client's own one.
  const std::shared_ptr<detail::HttpClientImpl>& lane() const;
  const std::shared_ptr<detail::Http1Lane>& plain_lane() const;

  std::shared_ptr<detail::HttpClientImpl> impl_;
  const IoPool* pool_ = nullptr;
  // lanes_[i] runs on the pool's io_context i.
  std::vector<std::shared_ptr<detail::HttpClientImpl>> lanes_;
  // The plain HTTP/1.1 engine for http:// URLs, laid out like the libcurl
  // lanes; none when a proxy is configured (libcurl then sends everything).
  std::shared_ptr<detail::Http1Lane> plain_;
  std::vector<std::shared_ptr<detail::Http1Lane>> plain_lanes_;
};

}  // namespace zelph
