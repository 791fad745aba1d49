#include "server/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "server/errors.hpp"
#include "server/header_text.hpp"
#include "util/free_memory.hpp"
#include "util/log.hpp"
#include "util/race.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kExchangeLog = "zelphgw::server";
const auto kExchangeTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> caller_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// The sink of one event stream: writes one piece at a time (the producer's
// and the keep-alive comments never interleave) and sends ":\n\n" when the
// stream has been silent for the keep-alive interval.
class ExchangeSink final : public EventSink {
 public:
  ExchangeSink(Exchange& exchange, const asio::any_io_executor& ex, std::chrono::milliseconds keepalive)
      : exchange_(exchange),
        keepalive_(keepalive),
        wake_(ex, Timer::time_point::max()),
        last_write_(GatewayClock::now()) {}

  asio::awaitable<bool> write(std::string_view piece) override {
    // An empty piece would end an HTTP/1.1 chunked body.
    if (piece.empty()) co_return !exchange_.gone();
    while (writing_) {
      co_await wake_.async_wait(kExchangeTuple);
      co_await throw_if_cancelled();
    }
    if (exchange_.gone()) co_return false;
    writing_ = true;
    written_ += piece.size();
    struct Done {
      ExchangeSink& s;
      ~Done() {
        s.writing_ = false;
        s.last_write_ = GatewayClock::now();
        s.wake_.cancel();
      }
    } done{*this};
    co_return co_await exchange_.write_piece(piece);
  }

  // Sends the comments until stop_keep_alive(); a comment under way is
  // finished first, so that stopping never cuts the stream.
  asio::awaitable<void> keep_alive() {
    Timer timer(co_await asio::this_coro::executor);
    keepalive_timer_ = &timer;
    struct Clear {
      ExchangeSink& s;
      ~Clear() { s.keepalive_timer_ = nullptr; }
    } clear{*this};
    while (!exchange_.gone() && !stopped_) {
      if (writing_) {
        timer.expires_after(keepalive_);
      } else {
        timer.expires_at(last_write_ + keepalive_);
      }
      co_await timer.async_wait(kExchangeTuple);
      co_await throw_if_cancelled();
      if (exchange_.gone() || stopped_) break;
      if (writing_ || GatewayClock::now() < last_write_ + keepalive_) continue;
      // Named first: g++ 12 mishandles some temporaries inside co_await.
      const std::string comment = ":\n\n";
      co_await write(comment);
    }
  }

  void stop_keep_alive() {
    stopped_ = true;
    if (keepalive_timer_) keepalive_timer_->cancel();
  }

  // The bytes of the pieces handed to the exchange so far.
  size_t written() const { return written_; }

 private:
  Exchange& exchange_;
  const std::chrono::milliseconds keepalive_;
  Timer wake_;  // woken when a write ends
  std::chrono::steady_clock::time_point last_write_;
  Timer* keepalive_timer_ = nullptr;
  size_t written_ = 0;
  bool writing_ = false;
  bool stopped_ = false;
};

// Runs the producer; stops the keep-alive comments however it ends.
asio::awaitable<void> produce(ExchangeSink& sink, EventProducer& producer) {
  struct Stop {
    ExchangeSink& s;
    ~Stop() { s.stop_keep_alive(); }
  } stop{sink};
  co_await producer(sink);
}

// Watches for the client going away from construction to stop() or the end
// of the scope: `went` is set when it did (and the serving coroutine has then
// been cancelled by the framing).
class DepartureWatch {
 public:
  explicit DepartureWatch(Exchange& exchange) : exchange_(exchange) {
    exchange_.start_watch([this] { went_ = true; });
  }
  DepartureWatch(const DepartureWatch&) = delete;
  DepartureWatch& operator=(const DepartureWatch&) = delete;
  ~DepartureWatch() { stop(); }

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    exchange_.stop_watch();
  }
  bool went() const { return went_; }

 private:
  Exchange& exchange_;
  bool went_ = false;
  bool stopped_ = false;
};

// Serves an event stream; adds the bytes of its pieces to `answer_bytes` as
// they go out.
asio::awaitable<ServeOutcome> serve_event_stream(Exchange& exchange, EventProducer producer,
                                                 std::chrono::milliseconds keepalive, bool comments,
                                                 size_t& answer_bytes) {
  auto ex = co_await asio::this_coro::executor;
  ExchangeSink sink(exchange, ex, keepalive);
  if (!comments) sink.stop_keep_alive();
  struct Count {
    const ExchangeSink& sink;
    size_t& bytes;
    ~Count() { bytes += sink.written(); }
  } count{sink, answer_bytes};
  std::exception_ptr produce_error;
  DepartureWatch watch(exchange);
  if (!watch.went()) {
    // The comments run beside the producer and are stopped, not cancelled,
    // when it ends: a comment cut halfway would cut the stream. The client
    // going away cancels both.
    auto [order, error, keepalive_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, produce(sink, producer), asio::deferred),
            asio::co_spawn(ex, sink.keep_alive(), asio::deferred))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)keepalive_error;
    produce_error = error;
  }
  watch.stop();
  if (watch.went()) {
    // This coroutine's cancellation was the client's, not its caller's.
    co_await asio::this_coro::reset_cancellation_state();
    exchange.reset();
    co_return ServeOutcome::Abandoned;
  }
  if (co_await caller_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  bool produced = true;
  if (produce_error) {
    produced = false;
    try {
      std::rethrow_exception(produce_error);
    } catch (const std::exception& e) {
      if (!exchange.gone()) log::error(kExchangeLog, "event stream failed", {{"error", e.what()}});
    }
  }
  if (!produced || exchange.gone()) {
    // The client must not take a cut stream for a complete one.
    exchange.reset();
    co_return ServeOutcome::Abandoned;
  }
  co_return co_await exchange.end_stream() ? ServeOutcome::Answered : ServeOutcome::Abandoned;
}

}  // namespace

std::optional<asio::ip::address> peer_address(const asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint ep = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return ep.address();
}

void set_request_target(HttpRequest& request, std::string target) {
  request.target = std::move(target);
  const size_t q = request.target.find('?');
  request.path = request.target.substr(0, q);
  if (q != std::string::npos) request.query = request.target.substr(q + 1);
}

std::optional<CollectedBody> refuse_body_read(bool& started, std::optional<uint64_t> declared, size_t limit) {
  if (started) {
    BodyBuffer body(limit);
    body.fail("the request body was already read");
    return body.take();
  }
  started = true;
  if (declared && *declared > limit) return CollectedBody(BodyOverLimit{limit});
  return std::nullopt;
}

void fail_silent_body(BodyBuffer& body, const ConnectionLimits& limits) {
  body.fail(fmt::format("no body data received for {} ms", limits.body_timeout.count()), 408);
}

bool sendable_answer_header(std::string_view name, std::string_view value) {
  if (name.empty() || name == "content-length" || name == "transfer-encoding" || name == "connection" ||
      name == kNoSniffName) {
    return false;
  }
  return header_text_ok(name) && header_text_ok(value);
}

asio::awaitable<void> drain_input(asio::ip::tcp::socket& socket, size_t most) {
  std::array<char, 16 * 1024> scratch;
  size_t total = 0;
  while (total < most) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), kExchangeTuple);
    if (ec) co_return;
    total += n;
  }
}

asio::awaitable<void> linger_close(asio::ip::tcp::socket& socket, const ConnectionLimits& limits,
                                   asio::awaitable<void> client_done) {
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  try {
    co_await race(std::move(client_done), sleep_for(limits.linger_time));
  } catch (const std::exception&) {
  }
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

namespace {

// Serves one exchange; sets `answer_bytes` to the size of its answer's body.
asio::awaitable<ServeOutcome> serve_one(Exchange& exchange, HttpRequest& request, const HttpHandler& handler,
                                        const ConnectionLimits& limits, size_t& answer_bytes) {
  const bool head = request.method == "HEAD";
  HttpResponse response;
  std::optional<std::string> failure;
  // Layers bound their work in this coroutine, which the framing spawned
  // with this signal.
  request.cancel_handler = exchange.serving_signal();
  {
    // The handler runs in this coroutine, which the framing cancels when the
    // client goes: no coroutine to spawn and no race to run.
    DepartureWatch watch(exchange);
    if (!watch.went()) {
      try {
        response = co_await handler(request);
      } catch (const std::exception& e) {
        if (!watch.went()) failure = e.what();
      }
    }
    watch.stop();
    if (watch.went()) {
      // The client went away first and the handler has been cancelled;
      // this coroutine's cancellation was the client's, not its caller's.
      co_await asio::this_coro::reset_cancellation_state();
      co_return ServeOutcome::Abandoned;
    }
  }
  if (failure && co_await caller_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  if (exchange.gone()) co_return ServeOutcome::Abandoned;
  const bool failed = failure.has_value();
  if (failed) log::error(kExchangeLog, "request handler failed", {{"error", *failure}, {"path", request.path}});
  if (failed) response = error_response_with(500, "internal_error", "internal server error");
  if (!response.events) {
    answer_bytes = response.body.size();
    if (!co_await exchange.send_complete(response, head)) co_return ServeOutcome::Abandoned;
    co_return failed ? ServeOutcome::Failed : ServeOutcome::Answered;
  }
  // HEAD gets the head a GET would get; the producer never runs.
  if (!co_await exchange.send_stream_head(response, head)) co_return ServeOutcome::Abandoned;
  if (head) co_return ServeOutcome::Answered;
  EventProducer producer = std::move(response.events);
  co_return co_await serve_event_stream(exchange, std::move(producer), limits.event_keepalive,
                                        response.keepalive_comments, answer_bytes);
}

}  // namespace

asio::awaitable<ServeOutcome> serve_exchange(Exchange& exchange, HttpRequest& request, const HttpHandler& handler,
                                             const ConnectionLimits& limits) {
  const auto ex = co_await asio::this_coro::executor;
  size_t answer_bytes = 0;
  std::exception_ptr cut;
  ServeOutcome outcome = ServeOutcome::Abandoned;
  try {
    outcome = co_await serve_one(exchange, request, handler, limits, answer_bytes);
  } catch (...) {
    cut = std::current_exception();
  }
  // Large work leaves its shard's heap with pages that only a give-back
  // returns: a large body parsed, a large answer written, or one the client
  // never took (reset, cancelled with its connection). Everything the
  // exchange held has been freed by now, but for what the framing still
  // buffers, which it drops well within the quiet period.
  if (request.body_bytes >= kLargeWorkBytes || answer_bytes >= kLargeWorkBytes) return_free_memory_when_quiet(ex);
  if (cut) std::rethrow_exception(cut);
  co_return outcome;
}

}  // namespace zelph
