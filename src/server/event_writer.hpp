// The one writer of a route's live event stream to an event-stream answer,
// shared by the two wire formats: an encoder turns the stream's items into
// events, the relay pulls, writes and holds the answer's deadline. Runs in
// the producer of one answer, on the connection's strand; nothing is locked.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "providers/provider.hpp"
#include "server/http.hpp"

namespace zelph {

// One wire format's events, each a whole piece for EventSink::write. An
// encoder may keep state across calls (sequence numbers, open items); the
// relay calls it in the order the events are sent.
class EventEncoder {
 public:
  virtual ~EventEncoder() = default;
  // The events sent before the first item.
  virtual std::vector<std::string> prologue() = 0;
  // The events of one item of the route's stream.
  virtual std::vector<std::string> item(const ProviderResult<StreamEvent>& item) = 0;
  // The events that report the answer's deadline passing while the relay
  // held the stream but was not pulling from it (it was writing, or building
  // a batch on the pool): by default those of the stream's own time-out
  // error item. Once the events of the stream's Done have been built the
  // answer is complete, and an encoder reports nothing more: a failure sent
  // after the answer's own ending would contradict it.
  virtual std::vector<std::string> timeout();
  // True once the answer has failed: the relay pulls no further item, drops
  // the stream and sends the end events.
  virtual bool finished() const { return false; }
  // True when the events of `item` would carry a large text (the whole
  // answer, as a closing event repeats it): the relay builds them on the
  // blocking pool, so that escaping it does not hold the shard.
  virtual bool large_batch(const ProviderResult<StreamEvent>& /*item*/) const { return false; }
  // Called with a large text or arguments item just before it is given to
  // `item` in pieces: an encoder that keeps a running copy of the answer
  // makes room for the whole of it here, once, so that the copy does not
  // grow (and move megabytes) piece by piece on the shard.
  virtual void reserve(const StreamEvent& /*whole*/) {}
  // The events after the last item, once the stream has ended, has been
  // dropped at its deadline or the answer has failed.
  virtual std::vector<std::string> end() = 0;
};

// Sends the prologue, then the events of every item of `events` as it comes,
// then the end events. A text item, or a tool call's arguments item, of
// kLargeAnswerBytes or more (a large answer that came whole) is given to the
// encoder as several items of the same kind of at most
// kStreamTextPieceBytes, cut between characters, each written before the
// next is built; clients see several deltas that join to the text or the
// arguments. The events of an item for which `large_batch` holds are built
// on the blocking pool.
// Returns when that is done, when the client has gone (a write returned
// false; while it waits for an item, the client going away cancels it), or
// when a write was cut at the deadline. `events` is dropped (reset) before
// the relay returns or throws, so the upstream transfer and the model's slot
// go at once, not with the last copy of the answer.
//
// The deadline is `events->deadline()`. Pulls are bounded by the stream
// itself (its time-out layer yields an error item at the deadline); every
// write made while the stream is held is raced against it. When it passes:
// the stream is dropped at once; a write still under way is cancelled, and
// the sink then resets the exchange (nothing more is sent); when the write
// went out whole all the same, the rest of its batch follows, then
// `timeout()` (unless the item just sent was the stream's own error at the
// deadline) and `end()`, bounded by the sink's send-stall time-out alone.
// A batch being built on the pool when it passes cannot be abandoned (the
// build works on the encoder and the item): the stream is dropped at once
// all the same, and once built the batch goes out as one pulled after the
// deadline, followed by `timeout()` and `end()`.
boost::asio::awaitable<void> write_events(EventEncoder& encoder, std::unique_ptr<ProviderStream>& events,
                                          EventSink& sink);

}  // namespace zelph
