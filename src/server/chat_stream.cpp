#include "server/chat_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <variant>

#include "server/event_relay.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kChunkObject = "chat.completion.chunk";

json::object role_delta() {
  json::object d;
  d["role"] = "assistant";
  d["content"] = "";
  return d;
}

json::object usage_object(uint32_t input_tokens, uint32_t output_tokens) {
  json::object u;
  u["prompt_tokens"] = input_tokens;
  u["completion_tokens"] = output_tokens;
  u["total_tokens"] = static_cast<uint32_t>(input_tokens + output_tokens);
  return u;
}

// The head every chunk of one answer repeats: id, object, created, model.
json::object chunk_head(const ChunkContext& context) {
  json::object chunk;
  chunk["id"] = context.id;
  chunk["object"] = kChunkObject;
  chunk["created"] = context.created;
  chunk["model"] = context.model;
  return chunk;
}

// The usage chunk: no choice, only the usage.
std::string usage_chunk_event(const ChunkContext& context, uint32_t input_tokens, uint32_t output_tokens) {
  json::object chunk = chunk_head(context);
  chunk["choices"] = json::array();
  chunk["usage"] = usage_object(input_tokens, output_tokens);
  return sse_event(write_json(chunk));
}

// The final chunk of a live stream: the end choice, with the usage unless
// that comes in a chunk of its own.
std::string finish_chunk_event(const ChunkContext& context, std::string_view finish_reason,
                               std::optional<json::object> usage) {
  json::object choice;
  choice["index"] = 0;
  choice["delta"] = json::object();
  choice["finish_reason"] = finish_reason;
  json::array choices;
  choices.push_back(std::move(choice));
  json::object chunk = chunk_head(context);
  chunk["choices"] = std::move(choices);
  if (usage) chunk["usage"] = std::move(*usage);
  return sse_event(write_json(chunk));
}

json::object tool_calls_delta(json::object item) {
  json::array calls;
  calls.push_back(std::move(item));
  json::object d;
  d["tool_calls"] = std::move(calls);
  return d;
}

// The events of one item of a route's stream; a provider error is the
// caller's (it ends the answer).
std::vector<std::string> item_events(const ChunkContext& context, const StreamEvent& event, bool usage_chunk) {
  if (const auto* text = std::get_if<TextDelta>(&event)) {
    json::object d;
    d["content"] = text->text;
    return {chat_chunk_event(context, std::move(d), std::nullopt)};
  }
  if (const auto* start = std::get_if<ToolCallStart>(&event)) {
    json::object function;
    function["name"] = start->name;
    function["arguments"] = "";
    json::object call;
    call["index"] = start->index;
    call["id"] = start->id;
    call["type"] = "function";
    call["function"] = std::move(function);
    return {chat_chunk_event(context, tool_calls_delta(std::move(call)), std::nullopt)};
  }
  if (const auto* args = std::get_if<ToolCallArgs>(&event)) {
    json::object function;
    function["arguments"] = args->delta;
    json::object call;
    call["index"] = args->index;
    call["function"] = std::move(function);
    return {chat_chunk_event(context, tool_calls_delta(std::move(call)), std::nullopt)};
  }
  const auto& done = std::get<StreamDone>(event);
  if (!usage_chunk) {
    return {finish_chunk_event(context, chat_finish_reason(done.stop), usage_object(done.input_tokens, done.output_tokens))};
  }
  return {finish_chunk_event(context, chat_finish_reason(done.stop), std::nullopt),
          usage_chunk_event(context, done.input_tokens, done.output_tokens)};
}

void set_event_stream_headers(HttpResponse& r) {
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
}

asio::awaitable<void> send_all(std::shared_ptr<const std::vector<std::string>> events, EventSink& sink) {
  for (const std::string& event : *events) {
    const bool sent = co_await sink.write(event);
    if (!sent) co_return;
  }
}

// The Chat Completions wire format of a live answer: the role chunk first,
// the chunks of each item, "[DONE]" after a finished answer. A failure (an
// error item, or a stream that ends before its Done) is one error event in
// the error-body form, and the answer ends there without "[DONE]".
class ChatEncoder final : public EventEncoder {
 public:
  ChatEncoder(ChunkContext context, json::object extension, bool usage_chunk)
      : context_(std::move(context)), extension_(std::move(extension)), usage_chunk_(usage_chunk) {}

  std::vector<std::string> prologue() override {
    return {chat_chunk_event(context_, role_delta(), std::nullopt,
                             json::value(std::exchange(extension_, json::object())))};
  }
  std::vector<std::string> item(const ProviderResult<StreamEvent>& item) override {
    if (failed_) return {};
    if (!item.ok()) {
      failed_ = true;
      return {chat_stream_error_event(item.error().display())};
    }
    if (std::holds_alternative<StreamDone>(item.value())) done_ = true;
    return item_events(context_, item.value(), usage_chunk_);
  }
  bool finished() const override { return failed_; }
  std::vector<std::string> end() override {
    if (failed_) return {};
    if (!done_) return {chat_stream_error_event(std::string(kStreamCutMessage))};
    return {sse_event("[DONE]")};
  }

 private:
  ChunkContext context_;
  json::object extension_;  // sent once, in the role chunk
  bool usage_chunk_;        // usage in a chunk of its own after the finish chunk
  bool done_ = false;
  bool failed_ = false;
};

// What the live answer owns until it ends.
struct LiveStream {
  ChatEncoder encoder;
  std::unique_ptr<ProviderStream> events;
};

asio::awaitable<void> relay(std::shared_ptr<LiveStream> live, EventSink& sink) {
  co_await relay_events(live->encoder, live->events, sink);
}

}  // namespace

std::string sse_event(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 8);
  out += "data: ";
  out += payload;
  out += "\n\n";
  return out;
}

json::array chat_tool_call_delta(const std::vector<ToolCall>& calls) {
  json::array out;
  out.reserve(calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    json::object function;
    function["name"] = calls[i].name;
    function["arguments"] = calls[i].arguments;
    json::object item;
    item["index"] = static_cast<uint64_t>(i);
    item["id"] = calls[i].id;
    item["type"] = "function";
    item["function"] = std::move(function);
    out.push_back(std::move(item));
  }
  return out;
}

std::string chat_chunk_event(const ChunkContext& context, json::object delta,
                             std::optional<std::string_view> finish_reason, std::optional<json::value> extension) {
  json::object choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  if (finish_reason) {
    choice["finish_reason"] = *finish_reason;
  } else {
    choice["finish_reason"] = nullptr;
  }
  json::array choices;
  choices.push_back(std::move(choice));
  json::object chunk;
  chunk["id"] = context.id;
  chunk["object"] = kChunkObject;
  chunk["created"] = context.created;
  chunk["model"] = context.model;
  chunk["choices"] = std::move(choices);
  if (extension) chunk["zelphgw"] = std::move(*extension);
  return sse_event(write_json(chunk));
}

std::string chat_stream_error_event(std::string_view message) {
  json::object error;
  error["message"] = message;
  error["type"] = "upstream_error";
  error["code"] = 502;
  json::object body;
  body["error"] = std::move(error);
  return sse_event(write_json(body));
}

std::string_view chat_finish_reason(StopReason stop) {
  switch (stop) {
    case StopReason::MaxTokens:
      return "length";
    case StopReason::Refusal:
      return "content_filter";
    case StopReason::ToolUse:
      return "tool_calls";
    case StopReason::EndTurn:
    case StopReason::Other:
      break;
  }
  return "stop";
}

HttpResponse chat_result_events(const ChunkContext& context, const RouteResult& result, json::object extension) {
  auto events = std::make_shared<std::vector<std::string>>();
  events->push_back(chat_chunk_event(context, role_delta(), std::nullopt, json::value(std::move(extension))));
  if (!result.answer.empty()) {
    json::object d;
    d["content"] = result.answer;
    events->push_back(chat_chunk_event(context, std::move(d), std::nullopt));
  }
  if (!result.tool_calls.empty()) {
    json::object d;
    d["tool_calls"] = chat_tool_call_delta(result.tool_calls);
    events->push_back(chat_chunk_event(context, std::move(d), std::nullopt));
  }
  events->push_back(
      chat_chunk_event(context, json::object(), result.tool_calls.empty() ? "stop" : "tool_calls", std::nullopt));
  events->push_back(usage_chunk_event(context, result.usage.input_tokens, result.usage.output_tokens));
  events->push_back(sse_event("[DONE]"));

  HttpResponse r;
  set_event_stream_headers(r);
  std::shared_ptr<const std::vector<std::string>> all = std::move(events);
  r.events = [all](EventSink& sink) { return send_all(all, sink); };
  return r;
}

HttpResponse chat_event_stream(ChunkContext context, json::object extension, std::unique_ptr<ProviderStream> events,
                               bool usage_chunk) {
  auto live = std::make_shared<LiveStream>(
      LiveStream{ChatEncoder(std::move(context), std::move(extension), usage_chunk), std::move(events)});
  HttpResponse r;
  set_event_stream_headers(r);
  r.events = [live](EventSink& sink) { return relay(live, sink); };
  return r;
}

std::unique_ptr<EventEncoder> chat_event_encoder(ChunkContext context, json::object extension, bool usage_chunk) {
  return std::make_unique<ChatEncoder>(std::move(context), std::move(extension), usage_chunk);
}

}  // namespace zelph
