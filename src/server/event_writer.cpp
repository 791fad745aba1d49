#include "server/event_writer.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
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

  // The events of `item`, built on the blocking pool. The build cannot be
  // abandoned half-way (it works on the encoder and the item, which the
  // relay owns), so this waits for it whatever happens; but the deadline
  // passing meanwhile drops the stream at once, as during a write, and the
  // batch then goes out as one pulled after the deadline.
  asio::awaitable<std::vector<std::string>> build_off_shard(EventEncoder& encoder,
                                                            const ProviderResult<StreamEvent>& item) {
    std::vector<std::string> batch;
    std::exception_ptr failure;
    if (!events_ || deadline_ == SteadyTime::max() || past_deadline()) {
      if (events_ && past_deadline()) expire();
      co_await build_into(encoder, item, batch, failure);
    } else {
      // The pool job ignores the race's cancellation and runs to its end,
      // which the race awaits; `batch` holds its events whichever side won.
      co_await race_deadline(build_into(encoder, item, batch, failure), deadline_timer_, [this] { expire(); });
    }
    if (failure) std::rethrow_exception(failure);
    co_return batch;
  }

 private:
  void expire() {
    expired_ = true;
    events_.reset();
  }

  asio::awaitable<void> write_into(const std::string& piece, bool& written) { written = co_await sink_.write(piece); }

  static asio::awaitable<void> build_into(EventEncoder& encoder, const ProviderResult<StreamEvent>& item,
                                          std::vector<std::string>& batch, std::exception_ptr& failure) {
    auto build = [&encoder, &item] { return encoder.item(item); };
    try {
      batch = co_await run_blocking(build);
    } catch (...) {
      failure = std::current_exception();
    }
  }

  std::unique_ptr<ProviderStream>& events_;
  EventSink& sink_;
  const SteadyTime deadline_;
  Timer deadline_timer_;
  bool expired_ = false;
};

// The text of an item that carries a large answer whole: a text or a tool
// call's arguments of kLargeAnswerBytes or more (a cached or planned answer
// of tens of megabytes comes so); null for any other item.
const std::string* large_whole_text(const ProviderResult<StreamEvent>& item) {
  if (!item.ok()) return nullptr;
  const std::string* text = nullptr;
  if (const auto* t = std::get_if<TextDelta>(&item.value())) {
    text = &t->text;
  } else if (const auto* args = std::get_if<ToolCallArgs>(&item.value())) {
    text = &args->delta;
  }
  return text != nullptr && text->size() >= kLargeAnswerBytes ? text : nullptr;
}

// One piece of a large item, as an item of the same kind: clients join
// text deltas, and arguments deltas by their tool call's index.
ProviderResult<StreamEvent> piece_of(const StreamEvent& whole, std::string_view piece) {
  if (const auto* args = std::get_if<ToolCallArgs>(&whole)) {
    return ProviderResult<StreamEvent>(StreamEvent(ToolCallArgs{args->index, std::string(piece)}));
  }
  return ProviderResult<StreamEvent>(StreamEvent(TextDelta{std::string(piece)}));
}

// A large item fed to the encoder in pieces cut between characters: each
// piece's events are escaped and written before the next is built. False
// when a write did not go out whole.
asio::awaitable<bool> send_in_pieces(EventEncoder& encoder, const StreamEvent& whole, std::string_view text,
                                     EventWriter& writer) {
  encoder.reserve(whole);
  while (!text.empty() && !writer.expired() && !encoder.finished()) {
    const size_t n = utf8_cut(text, kStreamTextPieceBytes);
    const std::vector<std::string> batch = encoder.item(piece_of(whole, text.substr(0, n)));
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
asio::awaitable<std::vector<std::string>> item_events(EventEncoder& encoder, const ProviderResult<StreamEvent>& item,
                                                      EventWriter& writer) {
  if (!encoder.large_batch(item)) co_return encoder.item(item);
  co_return co_await writer.build_off_shard(encoder, item);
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
    if (const std::string* whole = large_whole_text(*item)) {
      if (!co_await send_in_pieces(encoder, item->value(), *whole, writer)) co_return;
      continue;
    }
    const std::vector<std::string> batch = co_await item_events(encoder, *item, writer);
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
