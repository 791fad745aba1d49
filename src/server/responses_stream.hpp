// The Responses event stream: "response.*" events with sequence numbers,
// built item by item from a route's event stream by a small state machine
// that opens and closes the message and function-call output items. The
// state belongs to one answer's producer, which runs on the connection's
// strand after the response head; nothing is locked.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/provider.hpp"
#include "server/event_writer.hpp"
#include "server/http.hpp"
#include "server/responses_output.hpp"

namespace zelph {

// One tool call seen on the stream, by the provider's tool-call index.
struct StreamedCall {
  std::string id;
  std::string name;
  std::string arguments;  // every arguments piece of its index, appended
};

// Seconds since the Unix epoch, read once per stream for its "created_at".
using WallSeconds = std::function<uint64_t()>;

struct ResponsesStreamState {
  std::optional<uint64_t> open_call;  // index of the open function-call item
  std::string response_id;            // "resp_" + 32 hex digits
  std::string model;
  std::string text;  // all answer text so far
  // Keyed by the provider's index, which the provider chooses freely: a
  // list indexed by it would let one large index exhaust memory.
  std::map<uint64_t, StreamedCall> calls;
  ResponsesEcho echo;        // the request's settings, in every response object
  boost::json::object ext;  // sent last in every response object of the stream
  uint64_t sequence = 0;    // the last sequence number given out
  bool message_open = false;
  bool completed = false;  // "response.completed" was sent
  bool failed = false;     // "response.failed" was sent; nothing follows it
  WallSeconds now;
  uint64_t created_at = 0;  // read from `now` when "response.created" is built
};

// One event: "event: " + type, then "data: " + `data` as compact JSON with
// "type" and "sequence_number" (the raised counter) appended last, then an
// empty line.
std::string sse_event(uint64_t& sequence, std::string_view type, boost::json::object data);

// Closes the message item when it is open (text done, item done).
void responses_text_done_events(ResponsesStreamState& state, std::vector<std::string>& out);
// Closes the open function-call item, if any (arguments done, item done).
void responses_call_done_events(ResponsesStreamState& state, std::vector<std::string>& out);

// The events of one item of the route's stream. An error gives
// "response.failed" and ends the answer: open items stay open, and once it
// has been sent every later item gives no event.
std::vector<std::string> responses_event_stream(ResponsesStreamState& state, const ProviderResult<StreamEvent>& item);

// The answer: 200 "text/event-stream" whose producer sends
// "response.created" and "response.in_progress" (sequence numbers 1 and 2),
// then the events of each item of `events` until it ends or fails; a
// stream that ends before its Done gets "response.failed" at the end. The
// answer owns `events`; its producer (write_events) races
// each pull against the client going away and each write against the
// deadline of `events`, and drops `events` at once when the client goes, a
// write fails or the deadline passes. At a deadline that passes between
// pulls, the client gets "response.failed" for the time-out when the last
// write went out whole, else a cut stream; nothing follows
// "response.completed". A stream's tool-call arguments of kLargeAnswerBytes
// or more go out in several "response.function_call_arguments.delta"
// events, as a large text does.
HttpResponse responses_stream_prologue(std::string response_id, std::string model, ResponsesEcho echo,
                                       boost::json::object ext, std::unique_ptr<ProviderStream> events,
                                       WallSeconds now);

// The events of the live answer above, without the relay: "response.created"
// and "response.in_progress" as the prologue, the batch of each item, and
// "response.failed" at the end of a stream that stopped before its Done.
std::unique_ptr<EventEncoder> responses_event_encoder(std::string response_id, std::string model,
                                                      ResponsesEcho echo, boost::json::object ext, WallSeconds now);

}  // namespace zelph
