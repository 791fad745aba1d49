/*
 * Turns provider stream items into the server-sent events of the Responses format.
 * ResponsesEncoder owns a ResponsesStreamState and gives each item to responses_event_stream,
 * which opens and closes output items and gathers the text and call arguments that the closing
 * events repeat. At most one output item is open at a time: a message is opened only after the
 * open call is closed, and a call only after both. Events must be sent in the order they are
 * built, because building one takes the next sequence number. A failure sets a flag in the state
 * that silences later items.
 */
#include "server/responses_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include <limits>
#include <utility>
#include <variant>

#include "execution/large_answer.hpp"
#include "server/chat_stream.hpp"
#include "server/responses_output.hpp"
#include "server/event_writer.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

std::string message_id(const ResponsesStreamState& s) { return "msg_" + s.response_id; }

// Built from the provider's index, so the added, delta and done events of one call share an id.
std::string call_item_id(const ResponsesStreamState& s, uint64_t index) {
  return "fc_" + s.response_id + "_" + std::to_string(index);
}

// The call's place in the output: after the message once text has arrived.
// The index is the provider's and may be the largest there is; the place
// then stays at that largest value rather than wrap to 0.
uint64_t call_output_index(const ResponsesStreamState& s, uint64_t index) {
  // With no text yet, call 0 stands at place 0; once text has arrived the message holds place 0
  // and call 0 stands at 1.
  if (s.text.empty() || index == std::numeric_limits<uint64_t>::max()) return index;
  return index + 1;
}

// An item in progress has an empty content array, as its text follows in deltas; the completed one
// holds the whole text gathered so far.
json::object message_item(const ResponsesStreamState& s, bool completed) {
  json::array content;
  if (completed) {
    json::object part;
    part["type"] = "output_text";
    part["text"] = s.text;
    part["annotations"] = json::array();
    part["logprobs"] = json::array();
    content.push_back(std::move(part));
  }
  json::object item;
  item["type"] = "message";
  item["id"] = message_id(s);
  item["status"] = completed ? "completed" : "in_progress";
  item["role"] = "assistant";
  item["content"] = std::move(content);
  return item;
}

json::object call_item(const ResponsesStreamState& s, uint64_t index, const StreamedCall& call, bool completed) {
  json::object item;
  item["type"] = "function_call";
  item["id"] = call_item_id(s, index);
  item["call_id"] = call.id;
  item["name"] = call.name;
  // Empty at the start, since the arguments follow as deltas; the completed item repeats them
  // whole.
  item["arguments"] = completed ? call.arguments : std::string();
  item["status"] = completed ? "completed" : "in_progress";
  return item;
}

json::object message_ref(const ResponsesStreamState& s) {
  json::object d;
  d["item_id"] = message_id(s);
  d["output_index"] = 0;
  d["content_index"] = 0;
  return d;
}

// Takes the state as mutable because each event built advances its sequence number.
std::string event(ResponsesStreamState& s, std::string_view type, json::object data) {
  return sse_event(s.sequence, type, std::move(data));
}

// The response as every "response.*" event that carries it shows it: one
// object throughout the stream (clients check each copy for the id, the
// creation time and the model), with the status of the moment, the given
// output and the extension last. The creation time is read once, when the
// first event is built.
json::object response_object(const ResponsesStreamState& s, std::string_view status, json::array output) {
  json::object r;
  r["id"] = s.response_id;
  r["object"] = "response";
  r["created_at"] = s.created_at;
  r["status"] = status;
  add_response_head(r, s.echo);
  r["model"] = s.model;
  r["output"] = std::move(output);
  add_response_settings(r, s.echo);
  return r;
}

std::string prologue_event(ResponsesStreamState& s, std::string_view type) {
  json::object r = response_object(s, "in_progress", json::array());
  // Copied, not moved: the closing event repeats the same extension.
  r["zelphgw"] = s.ext;
  json::object d;
  d["response"] = std::move(r);
  return event(s, type, std::move(d));
}

// Has to be the first event built, since it sets the creation time that each later response object
// shows. Without a clock function the time is 0.
std::string created_event(ResponsesStreamState& s) {
  s.created_at = s.now ? s.now() : 0;
  return prologue_event(s, "response.created");
}

std::string in_progress_event(ResponsesStreamState& s) { return prologue_event(s, "response.in_progress"); }

// Announces the item, then its empty text part, and marks the message open. It does not close an
// open call; the caller does that first.
void open_message(ResponsesStreamState& s, std::vector<std::string>& out) {
  json::object added;
  added["output_index"] = 0;
  added["item"] = message_item(s, false);
  out.push_back(event(s, "response.output_item.added", std::move(added)));
  json::object part;
  part["type"] = "output_text";
  part["text"] = "";
  part["annotations"] = json::array();
  part["logprobs"] = json::array();
  json::object d = message_ref(s);
  d["part"] = std::move(part);
  out.push_back(event(s, "response.content_part.added", std::move(d)));
  s.message_open = true;
}

std::string completed_event(ResponsesStreamState& s, const StreamDone& done) {
  std::vector<ToolCall> collected;
  for (const auto& [index, call] : s.calls) {
    // A call without a name is left out of the final output, even if its events were sent earlier.
    if (!call.name.empty()) collected.push_back(ToolCall{call.id, call.name, call.arguments});
  }
  json::object r = response_object(s, "completed", responses_output_items(s.response_id, s.text, collected));
  // The Done item is read for its input and output tokens alone, so the cached and reasoning
  // counts are given as 0, and the cache-write count falls to its default of 0.
  r["usage"] = responses_usage(done.input_tokens, done.output_tokens, 0, 0);
  r["zelphgw"] = s.ext;
  json::object d;
  d["response"] = std::move(r);
  return event(s, "response.completed", std::move(d));
}

// Sets `failed` before anything else, which ends the stream's output: later items give no events.
// The output array is empty even when text was already sent as deltas.
std::string failed_event(ResponsesStreamState& s, std::string_view message) {
  s.failed = true;
  json::object e;
  e["code"] = "upstream_error";
  e["message"] = message;
  // The whole response, as "response.created" showed it, now failed.
  json::object r = response_object(s, "failed", json::array());
  // Replaces the null that add_response_head put there and keeps its place among the members.
  r["error"] = std::move(e);
  r["zelphgw"] = s.ext;
  json::object d;
  d["response"] = std::move(r);
  return event(s, "response.failed", std::move(d));
}

// The Responses wire format of a live answer: "response.created" and
// "response.in_progress" first (built with the answer), the batch of each
// item, nothing at the end.
class ResponsesEncoder final : public EventEncoder {
 public:
  // The order matters: the first call reads the clock into the state, and the second repeats that
  // time. Both run at construction, so the creation time is that of the answer's building, not of
  // its first write.
  explicit ResponsesEncoder(ResponsesStreamState state) : state_(std::move(state)) {
    prologue_.push_back(created_event(state_));
    prologue_.push_back(in_progress_event(state_));
  }

  // Hands the two events over once; a second call gives an empty list.
  std::vector<std::string> prologue() override { return std::exchange(prologue_, {}); }
  std::vector<std::string> item(const ProviderResult<StreamEvent>& item) override {
    return responses_event_stream(state_, item);
  }
  // Becomes true on failure only; completion is tracked by `completed`, which end() and timeout()
  // look at.
  bool finished() const override { return state_.failed; }
  // An item that closes the answer's items repeats their whole text (text
  // done, item done, "response.completed"); deltas carry only their piece.
  bool large_batch(const ProviderResult<StreamEvent>& item) const override {
    // A failed item or a stream that has already failed repeats no text, so its batch is small
    // whatever was gathered.
    if (!item.ok() || state_.failed) return false;
    const StreamEvent& e = item.value();
    if (std::holds_alternative<TextDelta>(e) || std::holds_alternative<ToolCallArgs>(e)) return false;
    // Counts the text and the arguments of every call together: 600 bytes of text and two calls of
    // 200 count as 1000. This measures the gathered content, not the exact size of the events.
    size_t bytes = state_.text.size();
    for (const auto& [index, call] : state_.calls) bytes += call.arguments.size();
    return bytes >= kLargeAnswerBytes;
  }
  // The whole text or arguments are known before their pieces come: the
  // running copy the closing events repeat is made room for once.
  void reserve(const StreamEvent& whole) override {
    if (state_.failed) return;
    if (const auto* text = std::get_if<TextDelta>(&whole)) {
      // The new piece is added to what is already there, since text may have come before it.
      state_.text.reserve(state_.text.size() + text->text.size());
    } else if (const auto* args = std::get_if<ToolCallArgs>(&whole)) {
      // Arguments for an index never started are not gathered, so they need no room.
      if (auto found = state_.calls.find(args->index); found != state_.calls.end()) {
        found->second.arguments.reserve(found->second.arguments.size() + args->delta.size());
      }
    }
  }
  // Nothing follows "response.completed".
  std::vector<std::string> timeout() override {
    if (state_.completed) return {};
    return EventEncoder::timeout();
  }
  // A stream that ended before its Done failed: the answer is not complete.
  std::vector<std::string> end() override {
    // Either flag means a closing event was already built, so a second one must not follow.
    if (state_.completed || state_.failed) return {};
    return {failed_event(state_, kStreamCutMessage)};
  }

 private:
  ResponsesStreamState state_;
  std::vector<std::string> prologue_;
};

// What the live answer owns until it ends.
struct LiveResponse {
  ResponsesEncoder encoder;
  std::unique_ptr<ProviderStream> events;
};

// `live` is taken by value: the coroutine's frame then holds a share of it across each wait, even
// if the closure that started it is gone.
asio::awaitable<void> relay(std::shared_ptr<LiveResponse> live, EventSink& sink) {
  co_await write_events(live->encoder, live->events, sink);
}

}  // namespace

// The number is raised before use, so a counter at 4 gives an event numbered 5 and stays at 5.
// "type" and "sequence_number" are set here, over any values already in `data`. The empty line at
// the end is what closes an event in this format.
std::string sse_event(uint64_t& sequence, std::string_view type, json::object data) {
  ++sequence;
  data["type"] = type;
  data["sequence_number"] = sequence;
  std::string out = "event: ";
  out += type;
  out += "\ndata: ";
  out += write_json(data);
  out += "\n\n";
  return out;
}

// Does nothing when no message is open, so callers need not check. The gathered text is not
// cleared: the final event repeats it, and call_output_index depends on it.
void responses_text_done_events(ResponsesStreamState& s, std::vector<std::string>& out) {
  if (!s.message_open) return;
  json::object d = message_ref(s);
  d["text"] = s.text;
  d["logprobs"] = json::array();
  out.push_back(event(s, "response.output_text.done", std::move(d)));
  json::object item;
  item["output_index"] = 0;
  item["item"] = message_item(s, true);
  out.push_back(event(s, "response.output_item.done", std::move(item)));
  s.message_open = false;
}

void responses_call_done_events(ResponsesStreamState& s, std::vector<std::string>& out) {
  // Reads and clears the open call in one step, so a second call to this function sends nothing.
  const std::optional<uint64_t> open = std::exchange(s.open_call, std::nullopt);
  if (!open) return;
  // An open index always has its entry: only ToolCallStart opens one.
  const StreamedCall& call = s.calls[*open];
  json::object d;
  d["item_id"] = call_item_id(s, *open);
  d["output_index"] = call_output_index(s, *open);
  d["name"] = call.name;
  d["arguments"] = call.arguments;
  out.push_back(event(s, "response.function_call_arguments.done", std::move(d)));
  json::object item;
  item["output_index"] = call_output_index(s, *open);
  item["item"] = call_item(s, *open, call, true);
  out.push_back(event(s, "response.output_item.done", std::move(item)));
}

// Gives the events for one item in sending order. The closing events of an earlier item come
// before the opening events of the next.
std::vector<std::string> responses_event_stream(ResponsesStreamState& s, const ProviderResult<StreamEvent>& item) {
  std::vector<std::string> out;
  if (s.failed) return out;
  if (!item.ok()) {
    // An item still open is not closed first; "response.failed" stands for the end of the whole
    // response.
    out.push_back(failed_event(s, item.error().shown()));
    return out;
  }
  const StreamEvent& e = item.value();
  if (const auto* text = std::get_if<TextDelta>(&e)) {
    // Only the first piece of a run of text opens the message; later pieces add just their delta.
    if (!s.message_open) {
      responses_call_done_events(s, out);
      open_message(s, out);
    }
    // Appended after the open call has been closed above, because call_output_index looks at
    // whether any text has arrived.
    s.text += text->text;
    json::object d = message_ref(s);
    d["delta"] = text->text;
    d["logprobs"] = json::array();
    out.push_back(event(s, "response.output_text.delta", std::move(d)));
  } else if (const auto* start = std::get_if<ToolCallStart>(&e)) {
    responses_text_done_events(s, out);
    responses_call_done_events(s, out);
    StreamedCall& call = s.calls[start->index];
    // An index started again replaces its earlier entry, with empty arguments. The entry is in
    // place before `open_call` names it, as responses_call_done_events relies on.
    call = StreamedCall{start->id, start->name, std::string()};
    s.open_call = start->index;
    json::object d;
    d["output_index"] = call_output_index(s, start->index);
    d["item"] = call_item(s, start->index, call, false);
    out.push_back(event(s, "response.output_item.added", std::move(d)));
  } else if (const auto* args = std::get_if<ToolCallArgs>(&e)) {
    // A piece for an index never started is sent on but kept nowhere.
    if (auto found = s.calls.find(args->index); found != s.calls.end()) found->second.arguments += args->delta;
    json::object d;
    d["item_id"] = call_item_id(s, args->index);
    d["output_index"] = call_output_index(s, args->index);
    d["delta"] = args->delta;
    out.push_back(event(s, "response.function_call_arguments.delta", std::move(d)));
  } else {
    // Any item that is not text, a call start or call arguments must be a StreamDone; std::get
    // would throw for another kind. Whatever is open is closed before "response.completed", so the
    // final event comes last.
    responses_text_done_events(s, out);
    responses_call_done_events(s, out);
    out.push_back(completed_event(s, std::get<StreamDone>(e)));
    // Tells timeout() and end() that the answer is whole, so neither adds an event after it.
    s.completed = true;
  }
  return out;
}

namespace {

// Sets what the caller knows; the sequence, the gathered text and the flags keep their initial
// values until the encoder runs.
ResponsesStreamState responses_initial_state(std::string response_id, std::string model, ResponsesEcho echo,
                                             json::object ext, WallSeconds now) {
  ResponsesStreamState state;
  state.response_id = std::move(response_id);
  state.model = std::move(model);
  state.echo = std::move(echo);
  state.ext = std::move(ext);
  state.now = std::move(now);
  return state;
}

}  // namespace

// Builds the opening events but sends nothing: the stream is read only when the server calls
// `events` with a sink. The status is therefore already 200 when a provider fails midway, and that
// failure shows up as an event.
HttpResponse responses_stream_prologue(std::string response_id, std::string model, ResponsesEcho echo,
                                       json::object ext, std::unique_ptr<ProviderStream> events, WallSeconds now) {
  ResponsesStreamState state = responses_initial_state(std::move(response_id), std::move(model), std::move(echo),
                                                       std::move(ext), std::move(now));
  auto live = std::make_shared<LiveResponse>(LiveResponse{ResponsesEncoder(std::move(state)), std::move(events)});
  HttpResponse r;
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
  // The closure shares the live answer by pointer, so it can be copied although the provider
  // stream inside can only be moved.
  r.events = [live](EventSink& sink) { return relay(live, sink); };
  return r;
}

// The same encoder without a provider stream, for a caller that feeds it the items itself. It has
// already read the clock and built its opening events when it is returned.
std::unique_ptr<EventEncoder> responses_event_encoder(std::string response_id, std::string model,
                                                      ResponsesEcho echo, json::object ext, WallSeconds now) {
  return std::make_unique<ResponsesEncoder>(responses_initial_state(std::move(response_id), std::move(model),
                                                                    std::move(echo), std::move(ext), std::move(now)));
}

}  // namespace zelph
