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

// The usage chunk of a finished result, or the final chunk of a live stream
// (one end choice): neither carries id, created, model or extension.
std::string closing_chunk_event(std::optional<std::string_view> finish_reason, uint32_t input_tokens,
                                uint32_t output_tokens) {
  json::object chunk;
  chunk["object"] = kChunkObject;
  json::array choices;
  if (finish_reason) {
    json::object choice;
    choice["index"] = 0;
    choice["delta"] = json::object();
    choice["finish_reason"] = *finish_reason;
    choices.push_back(std::move(choice));
  }
  chunk["choices"] = std::move(choices);
  chunk["usage"] = usage_object(input_tokens, output_tokens);
  return sse_event(write_json(chunk));
}

json::object tool_calls_delta(json::object item) {
  json::array calls;
  calls.push_back(std::move(item));
  json::object d;
  d["tool_calls"] = std::move(calls);
  return d;
}

// The event of one item of a route's stream.
std::string item_event(const ChunkContext& context, const ProviderResult<StreamEvent>& item) {
  if (!item.ok()) {
    json::object error;
    error["error"] = item.error().display();
    return chat_chunk_event(context, json::object(), "error", json::value(std::move(error)));
  }
  const StreamEvent& event = item.value();
  if (const auto* text = std::get_if<TextDelta>(&event)) {
    json::object d;
    d["content"] = text->text;
    return chat_chunk_event(context, std::move(d), std::nullopt);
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
    return chat_chunk_event(context, tool_calls_delta(std::move(call)), std::nullopt);
  }
  if (const auto* args = std::get_if<ToolCallArgs>(&event)) {
    json::object function;
    function["arguments"] = args->delta;
    json::object call;
    call["index"] = args->index;
    call["function"] = std::move(function);
    return chat_chunk_event(context, tool_calls_delta(std::move(call)), std::nullopt);
  }
  const auto& done = std::get<StreamDone>(event);
  return closing_chunk_event(chat_finish_reason(done.stop), done.input_tokens, done.output_tokens);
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
// one chunk per item, "[DONE]" at the end.
class ChatEncoder final : public EventEncoder {
 public:
  ChatEncoder(ChunkContext context, json::object extension)
      : context_(std::move(context)), extension_(std::move(extension)) {}

  std::vector<std::string> prologue() override {
    return {chat_chunk_event(context_, role_delta(), std::nullopt,
                             json::value(std::exchange(extension_, json::object())))};
  }
  std::vector<std::string> item(const ProviderResult<StreamEvent>& item) override {
    return {item_event(context_, item)};
  }
  std::vector<std::string> end() override { return {sse_event("[DONE]")}; }

 private:
  ChunkContext context_;
  json::object extension_;  // sent once, in the role chunk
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
  events->push_back(closing_chunk_event(std::nullopt, result.usage.input_tokens, result.usage.output_tokens));
  events->push_back(sse_event("[DONE]"));

  HttpResponse r;
  set_event_stream_headers(r);
  std::shared_ptr<const std::vector<std::string>> all = std::move(events);
  r.events = [all](EventSink& sink) { return send_all(all, sink); };
  return r;
}

HttpResponse chat_event_stream(ChunkContext context, json::object extension, std::unique_ptr<ProviderStream> events) {
  auto live = std::make_shared<LiveStream>(
      LiveStream{ChatEncoder(std::move(context), std::move(extension)), std::move(events)});
  HttpResponse r;
  set_event_stream_headers(r);
  r.events = [live](EventSink& sink) { return relay(live, sink); };
  return r;
}

}  // namespace zelph
