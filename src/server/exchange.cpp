#include "server/exchange.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "server/errors.hpp"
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

  // The serving core races the producer against the client going away and
  // cancels it when the client has gone; until then this only waits.
  bool departure_cancels() const override { return true; }
  asio::awaitable<void> closed() override {
    while (!exchange_.gone()) {
      co_await wake_.async_wait(kExchangeTuple);
      // Cancelled by the producer's race because its next event came first:
      // the wait ends quietly (a throw on every event costs more than the
      // rest of the event's relay; the race reports a cancelled caller).
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) break;
    }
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

 private:
  Exchange& exchange_;
  const std::chrono::milliseconds keepalive_;
  Timer wake_;  // woken when a write ends
  std::chrono::steady_clock::time_point last_write_;
  Timer* keepalive_timer_ = nullptr;
  bool writing_ = false;
  bool stopped_ = false;
};

// The producer raced against the client going away; true when the producer
// ended first. Stops the keep-alive comments however it ends.
asio::awaitable<bool> produce(Exchange& exchange, ExchangeSink& sink, EventProducer& producer) {
  struct Stop {
    ExchangeSink& s;
    ~Stop() { s.stop_keep_alive(); }
  } stop{sink};
  auto outcome = co_await race(producer(sink), exchange.watch());
  co_return outcome.index() == 0;
}

asio::awaitable<ServeOutcome> serve_event_stream(Exchange& exchange, EventProducer producer,
                                           std::chrono::milliseconds keepalive) {
  auto ex = co_await asio::this_coro::executor;
  ExchangeSink sink(exchange, ex, keepalive);
  bool produced = false;
  // The comments run beside the producer and are stopped, not cancelled,
  // when it ends: a comment cut halfway would cut the stream.
  auto [order, produce_error, produce_result, keepalive_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, produce(exchange, sink, producer), asio::deferred),
          asio::co_spawn(ex, sink.keep_alive(), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  (void)keepalive_error;
  if (co_await caller_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  if (produce_error) {
    try {
      std::rethrow_exception(produce_error);
    } catch (const std::exception& e) {
      if (!exchange.gone()) log::error(kExchangeLog, "event stream failed", {{"error", e.what()}});
    }
  } else {
    produced = produce_result;
  }
  if (!produced || exchange.gone()) {
    // The client must not take a cut stream for a complete one.
    exchange.reset();
    co_return ServeOutcome::Abandoned;
  }
  co_return co_await exchange.end_stream() ? ServeOutcome::Answered : ServeOutcome::Abandoned;
}

}  // namespace

asio::awaitable<ServeOutcome> serve_exchange(Exchange& exchange, HttpRequest& request, const HttpHandler& handler,
                                             const ConnectionLimits& limits) {
  const bool head = request.method == "HEAD";
  HttpResponse response;
  std::optional<std::string> failure;
  try {
    if (exchange.watches_by_callback()) {
      // The handler runs in this coroutine, which the framing cancels when
      // the client goes: no coroutine to spawn and no race to run.
      bool went = false;
      exchange.start_watch([&went] { went = true; });
      struct Stop {
        Exchange& e;
        ~Stop() { e.stop_watch(); }
      } stop{exchange};
      if (!went) {
        try {
          response = co_await handler(request);
        } catch (const std::exception&) {
          if (!went) throw;
        }
      }
      if (went) {
        // The client went away first and the handler has been cancelled;
        // this coroutine's cancellation was the client's, not its caller's.
        exchange.stop_watch();
        co_await asio::this_coro::reset_cancellation_state();
        co_return ServeOutcome::Abandoned;
      }
    } else {
      auto outcome = co_await race(handler(request), exchange.watch());
      if (outcome.index() == 1) co_return ServeOutcome::Abandoned;
      response = std::move(std::get<0>(outcome));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure && co_await caller_cancelled()) throw boost::system::system_error(asio::error::operation_aborted);
  if (exchange.gone()) co_return ServeOutcome::Abandoned;
  const bool failed = failure.has_value();
  if (failed) log::error(kExchangeLog, "request handler failed", {{"error", *failure}, {"path", request.path}});
  if (failed) response = error_response_with(500, "internal_error", "internal server error");
  if (!response.events) {
    if (!co_await exchange.send_complete(response, head)) co_return ServeOutcome::Abandoned;
    co_return failed ? ServeOutcome::Failed : ServeOutcome::Answered;
  }
  // HEAD gets the head a GET would get; the producer never runs.
  if (!co_await exchange.send_stream_head(response, head)) co_return ServeOutcome::Abandoned;
  if (head) co_return ServeOutcome::Answered;
  EventProducer producer = std::move(response.events);
  co_return co_await serve_event_stream(exchange, std::move(producer), limits.event_keepalive);
}

}  // namespace zelph
