// The Chat Completions event stream: "chat.completion.chunk" objects, each
// in one server-sent event, ended by "data: [DONE]", either cut from a
// finished route result or relayed item by item from a route's live event
// stream. The producers run on the connection's strand after the response
// head; they hold no lock.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_explanation.hpp"
#include "api/route_result.hpp"
#include "providers/provider.hpp"
#include "server/event_writer.hpp"
#include "server/http.hpp"

namespace zelph {

// What every full chunk of one answer repeats.
struct ChunkContext {
  std::string id;       // "chatcmpl-" + 32 hex digits
  std::string model;    // the answering model's id, or "zelphgw"
  uint64_t created = 0;  // seconds since the Unix epoch
};

// One event: "data: " + payload + "\n\n". The payload holds no line break.
std::string sse_event(std::string_view payload);

// One item per call in list order: index (position from 0), id, type
// "function", function {name, arguments as text}.
boost::json::array chat_tool_call_delta(const std::vector<ToolCall>& calls);

// One event holding the full chunk: id, object, created, model, one choice
// {index 0, delta, finish_reason or null}, and "zelphgw" last when
// `extension` is given.
std::string chat_chunk_event(const ChunkContext& context, boost::json::object delta,
                             std::optional<std::string_view> finish_reason,
                             std::optional<boost::json::value> extension = std::nullopt);

// What a client is told when the upstream's stream ends before its answer
// is complete.
inline constexpr std::string_view kStreamCutMessage = "upstream stream ended before the answer was complete";

// The event that reports a failure inside a live answer, in the form of the
// gateway's error body: {"error": {"message", "type": "upstream_error",
// "param": null, "code": 502}}.
std::string chat_stream_error_event(std::string_view message);

// The "finish_reason" of a stream's end: "length", "content_filter",
// "tool_calls", else "stop".
std::string_view chat_finish_reason(StopReason stop);

// A finished result as events: the role chunk carrying `extension`, the
// answer text (when not empty; one chunk, or for an answer of
// kLargeAnswerBytes or more chunks of at most kStreamTextPieceBytes cut
// between characters and built as they are written), all tool calls in
// one chunk (when any), the finish chunk ("tool_calls" or "stop"), the
// usage chunk ("choices": [] and "usage"), "[DONE]". Every chunk carries
// the same id, object, created and model. The answer is 200 with
// "content-type: text/event-stream" and "cache-control: no-cache"; its
// producer stops when the client has gone.
HttpResponse chat_result_events(const ChunkContext& context, RouteResult result, boost::json::object extension);

// A route's live event stream as events: the role chunk carrying
// `extension`, then the chunks of each item (text, tool-call start,
// tool-call arguments piece, and for Done the finish chunk with its finish
// reason; a text or arguments item of kLargeAnswerBytes or more in several
// chunks, as write_events cuts it, the call's id, type and name in its start
// chunk alone), then "[DONE]" when `events` ends. With `usage_chunk` (the client
// asked for stream_options.include_usage) the usage follows the finish
// chunk in a chunk of its own with "choices": []; without it, it rides on
// the finish chunk. Every chunk carries the same id, object, created and
// model. A failure after the answer has begun, an error item or a stream
// that ends without its Done, is sent as chat_stream_error_event and ends
// the answer without "[DONE]", so that clients raise it. Same status and
// headers as above. The answer owns `events`; its producer (write_events)
// races each pull against the client going away and each write against the
// deadline of `events`, and drops `events` at once when the client goes, a
// write fails, the answer failed or the deadline passes (which ends the
// upstream transfer and frees the model's slot). At a deadline that passes
// between pulls, the client gets the time-out's error event when the last
// write went out whole, else a cut stream; once the finish chunk has gone
// out the answer is whole and ends with "[DONE]" all the same.
HttpResponse chat_event_stream(ChunkContext context, boost::json::object extension,
                               std::unique_ptr<ProviderStream> events, bool usage_chunk = false);

// What the role chunk of a route's live answer carries under "zelphgw":
// model (the model that served it), decision, attempts and cache, in that
// order. Written straight into the role chunk when it is sent, after the
// answer's head, the same text as the object of these four members.
struct LiveExtension {
  std::string model;
  RouteExplanation decision;
  std::vector<Attempt> attempts;
  std::optional<CacheInfo> cache;
};

// The live answer above with that extension.
HttpResponse chat_event_stream(ChunkContext context, LiveExtension extension, std::unique_ptr<ProviderStream> events,
                               bool usage_chunk = false);

// The events of the live answer above, without the relay: its role chunk as
// the prologue, then the chunks of each item, then "[DONE]" or the failure's
// error event at the end.
std::unique_ptr<EventEncoder> chat_event_encoder(ChunkContext context, boost::json::object extension,
                                                 bool usage_chunk = false);

}  // namespace zelph
