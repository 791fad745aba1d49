#include "server/event_writer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/large_answer.hpp"
#include "execution/stream_layers.hpp"
#include "util/async.hpp"
#include "util/race.hpp"
#include "util/text.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The route's stream and the writes of one answer, under the stream's
// deadline. Everything here runs on the producer's strand, so the timer's
// side of a race and the write's side never run at the same time.
class EventWriter {
 public:
  EventWriter(const asio::any_io_executor& ex, std::unique_ptr<ProviderStream>& events, EventSink& sink)
      : events_(events),
        sink_(sink),
        deadline_(events ? events->deadline() : SteadyTime::max()),
        deadline_timer_(ex, deadline_) {}

  // The stream was dropped at its deadline.
  bool expired() const { return expired_; }

  bool past_deadline() const { return deadline_ != SteadyTime::max() && GatewayClock::now() >= deadline_; }

  // Writes one piece; false when it did not go out whole (the client has
  // gone, or the write was cut at the deadline and the exchange reset).
  asio::awaitable<bool> send(const std::string& piece) {
    if (!events_ || deadline_ == SteadyTime::max()) co_return co_await sink_.write(piece);
    if (past_deadline()) {
      // A timer that has fired already would cut this write at random; the
      // stream goes first and the piece is sent whole.
      expire();
      co_return co_await sink_.write(piece);
    }
    bool written = false;
    // The one deadline timer of the relay: the stream is dropped the moment
    // it fires, before the write it races has been cancelled and awaited.
    co_await race_deadline(write_into(piece, written), deadline_timer_, [this] { expire(); });
    // Whichever side won, `written` and `expired_` say what happened: when
    // the timer fired in the same turn as the write completed, the stream is
    // gone and the piece went out whole, both at once.
    co_return written;
  }

 private:
  void expire() {
    expired_ = true;
    events_.reset();
  }

  asio::awaitable<void> write_into(const std::string& piece, bool& written) { written = co_await sink_.write(piece); }

  std::unique_ptr<ProviderStream>& events_;
  EventSink& sink_;
  const SteadyTime deadline_;
  Timer deadline_timer_;
  bool expired_ = false;
};

// A text item of a large answer (a whole answer of tens of megabytes, as a
// cached or planned answer comes), fed to the encoder in pieces cut between
// characters: each piece's events are escaped and written before the next
// is built. False when a write did not go out whole.
asio::awaitable<bool> send_text_in_pieces(EventEncoder& encoder, std::string_view text, EventWriter& writer) {
  while (!text.empty() && !writer.expired() && !encoder.finished()) {
    const size_t n = utf8_cut(text, kStreamTextPieceBytes);
    const std::vector<std::string> batch =
        encoder.item(ProviderResult<StreamEvent>(StreamEvent(TextDelta{std::string(text.substr(0, n))})));
    text.remove_prefix(n);
    for (const std::string& e : batch) {
      if (!co_await writer.send(e)) co_return false;
    }
  }
  co_return true;
}

// The events of one item: on the blocking pool when the encoder says they
// carry a large text. The relay waits for them, so the encoder is touched
// by one thread at a time.
asio::awaitable<std::vector<std::string>> item_events(EventEncoder& encoder, const ProviderResult<StreamEvent>& item) {
  if (!encoder.large_batch(item)) co_return encoder.item(item);
  auto build = [&encoder, &item] { return encoder.item(item); };
  co_return co_await run_blocking(build);
}

}  // namespace

std::vector<std::string> EventEncoder::timeout() { return item(ProviderResult<StreamEvent>(stream_timeout_error())); }

asio::awaitable<void> write_events(EventEncoder& encoder, std::unique_ptr<ProviderStream>& events, EventSink& sink) {
  // Whatever ends the relay early drops the route's stream here and now.
  struct DropOnExit {
    std::unique_ptr<ProviderStream>& events;
    ~DropOnExit() { events.reset(); }
  } drop{events};
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  EventWriter writer(ex, events, sink);

  // The events of one batch all go out, even past the deadline (the stream
  // is gone by then and the sink bounds each write), so that the wire never
  // skips an event the encoder has numbered.
  const std::vector<std::string> prologue = encoder.prologue();
  for (const std::string& e : prologue) {
    if (!co_await writer.send(e)) co_return;
  }
  // Set when the stream reported the deadline itself: its time-out layer
  // yields an error item then, so no second report follows.
  bool reported = false;
  // The client going away cancels this coroutine (the serving core watches
  // for it), so a pull needs no race of its own.
  while (events && !writer.expired() && !encoder.finished()) {
    std::optional<ProviderResult<StreamEvent>> item = co_await events->next();
    if (!item) break;
    if (!item->ok() && writer.past_deadline()) reported = true;
    const TextDelta* text = item->ok() ? std::get_if<TextDelta>(&item->value()) : nullptr;
    if (text != nullptr && text->text.size() >= kLargeAnswerBytes) {
      if (!co_await send_text_in_pieces(encoder, text->text, writer)) co_return;
      continue;
    }
    const std::vector<std::string> batch = co_await item_events(encoder, *item);
    for (const std::string& e : batch) {
      if (!co_await writer.send(e)) co_return;
    }
  }
  events.reset();
  std::vector<std::string> tail;
  if (writer.expired() && !reported) tail = encoder.timeout();
  std::vector<std::string> end = encoder.end();
  for (std::string& e : end) tail.push_back(std::move(e));
  for (const std::string& e : tail) {
    if (!co_await sink.write(e)) co_return;
  }
}

}  // namespace zelph
