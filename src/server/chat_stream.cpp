#include "server/chat_stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <utility>
#include <variant>

#include "api/explanation_json.hpp"
#include "execution/large_answer.hpp"
#include "server/event_writer.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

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

// One chunk written straight into the text of its event: "data: ", the
// chunk's id, object, created and model, what the caller writes next, then
// the closing brace and "\n\n".
class ChunkText {
 public:
  ChunkText(const ChunkContext& context, size_t extra) : w_(out_) {
    out_.reserve(128 + context.id.size() + context.model.size() + extra);
    out_ = "data: ";
    w_.begin_object();
    w_.member("id", context.id);
    w_.member("object", kChunkObject);
    w_.key("created");
    w_.unsigned_integer(context.created);
    w_.member("model", context.model);
  }
  JsonTextWriter& w() { return w_; }
  // "choices": [{"index": 0, "delta": — the caller writes the delta.
  void begin_choice() {
    w_.key("choices");
    w_.begin_array();
    w_.begin_object();
    w_.key("index");
    w_.integer(0);
    w_.key("delta");
  }
  // The finish reason (null while the answer goes on) and the end of the
  // choice and of its list.
  void end_choice(std::optional<std::string_view> finish_reason) {
    w_.key("finish_reason");
    if (finish_reason) {
      w_.string(*finish_reason);
    } else {
      w_.null();
    }
    w_.end_object();
    w_.end_array();
  }
  void usage(uint32_t input_tokens, uint32_t output_tokens) {
    w_.key("usage");
    w_.begin_object();
    w_.key("prompt_tokens");
    w_.unsigned_integer(input_tokens);
    w_.key("completion_tokens");
    w_.unsigned_integer(output_tokens);
    w_.key("total_tokens");
    w_.unsigned_integer(static_cast<uint32_t>(input_tokens + output_tokens));
    w_.end_object();
  }
  std::string finish() {
    w_.end_object();
    out_ += "\n\n";
    return std::move(out_);
  }

 private:
  std::string out_;  // before w_, which writes into it
  JsonTextWriter w_;
};

// The usage chunk: no choice, only the usage.
std::string usage_chunk_event(const ChunkContext& context, uint32_t input_tokens, uint32_t output_tokens) {
  ChunkText t(context, 96);
  t.w().key("choices");
  t.w().begin_array();
  t.w().end_array();
  t.usage(input_tokens, output_tokens);
  return t.finish();
}

// The final chunk of a live stream: the end choice, with the usage unless
// that comes in a chunk of its own.
std::string finish_chunk_event(const ChunkContext& context, std::string_view finish_reason, const StreamDone* usage) {
  ChunkText t(context, 160);
  t.begin_choice();
  t.w().begin_object();
  t.w().end_object();
  t.end_choice(finish_reason);
  if (usage != nullptr) t.usage(usage->input_tokens, usage->output_tokens);
  return t.finish();
}

// The role chunk of a live answer, with its extension.
std::string role_chunk_event(const ChunkContext& context, const LiveExtension& extension) {
  ChunkText t(context, 2048);
  t.begin_choice();
  JsonTextWriter& w = t.w();
  w.begin_object();
  w.member("role", "assistant");
  w.member("content", "");
  w.end_object();
  t.end_choice(std::nullopt);
  w.key("zelphgw");
  w.begin_object();
  w.member("model", extension.model);
  w.key("decision");
  write_explanation_json(w, extension.decision);
  w.key("attempts");
  write_attempts_json(w, extension.attempts);
  w.key("cache");
  write_cache_info_json(w, extension.cache);
  w.end_object();
  return t.finish();
}

// A chunk whose delta holds one tool call, {"tool_calls": [{"index": i,
// ...}]}; `rest` writes the call's members after its index.
template <typename Rest>
std::string tool_call_chunk_event(const ChunkContext& context, size_t extra, uint64_t index, Rest&& rest) {
  ChunkText t(context, 160 + extra);
  t.begin_choice();
  JsonTextWriter& w = t.w();
  w.begin_object();
  w.key("tool_calls");
  w.begin_array();
  w.begin_object();
  w.key("index");
  w.unsigned_integer(index);
  rest(w);
  w.end_object();
  w.end_array();
  w.end_object();
  t.end_choice(std::nullopt);
  return t.finish();
}

// The events of one item of a route's stream; a provider error is the
// caller's (it ends the answer).
std::vector<std::string> item_events(const ChunkContext& context, const StreamEvent& event, bool usage_chunk) {
  if (const auto* text = std::get_if<TextDelta>(&event)) {
    ChunkText t(context, 64 + text->text.size() + text->text.size() / 8);
    t.begin_choice();
    t.w().begin_object();
    t.w().member("content", text->text);
    t.w().end_object();
    t.end_choice(std::nullopt);
    return {t.finish()};
  }
  if (const auto* start = std::get_if<ToolCallStart>(&event)) {
    return {tool_call_chunk_event(context, start->id.size() + start->name.size(), start->index, [&](JsonTextWriter& w) {
      w.member("id", start->id);
      w.member("type", "function");
      w.key("function");
      w.begin_object();
      w.member("name", start->name);
      w.member("arguments", "");
      w.end_object();
    })};
  }
  if (const auto* args = std::get_if<ToolCallArgs>(&event)) {
    const size_t extra = args->delta.size() + args->delta.size() / 8;
    return {tool_call_chunk_event(context, extra, args->index, [&](JsonTextWriter& w) {
      w.key("function");
      w.begin_object();
      w.member("arguments", args->delta);
      w.end_object();
    })};
  }
  const auto& done = std::get<StreamDone>(event);
  if (!usage_chunk) return {finish_chunk_event(context, chat_finish_reason(done.stop), &done)};
  return {finish_chunk_event(context, chat_finish_reason(done.stop), nullptr),
          usage_chunk_event(context, done.input_tokens, done.output_tokens)};
}

void set_event_stream_headers(HttpResponse& r) {
  r.status = 200;
  r.headers.emplace_back("content-type", "text/event-stream");
  r.headers.emplace_back("cache-control", "no-cache");
}


// The Chat Completions wire format of a live answer: the role chunk first,
// the chunks of each item, "[DONE]" after a finished answer. A failure (an
// error item, or a stream that ends before its Done) is one error event in
// the error-body form, and the answer ends there without "[DONE]".
class ChatEncoder final : public EventEncoder {
 public:
  ChatEncoder(ChunkContext context, std::variant<json::object, LiveExtension> extension, bool usage_chunk)
      : context_(std::move(context)), extension_(std::move(extension)), usage_chunk_(usage_chunk) {}

  std::vector<std::string> prologue() override {
    if (auto* live = std::get_if<LiveExtension>(&extension_)) {
      std::string role = role_chunk_event(context_, *live);
      extension_ = json::object();
      return {std::move(role)};
    }
    return {chat_chunk_event(context_, role_delta(), std::nullopt,
                             json::value(std::exchange(std::get<json::object>(extension_), json::object())))};
  }
  std::vector<std::string> item(const ProviderResult<StreamEvent>& item) override {
    if (failed_) return {};
    if (!item.ok()) {
      failed_ = true;
      return {chat_stream_error_event(item.error().shown())};
    }
    if (std::holds_alternative<StreamDone>(item.value())) done_ = true;
    return item_events(context_, item.value(), usage_chunk_);
  }
  bool finished() const override { return failed_; }
  // The finish chunk has been built: the answer is whole, and "[DONE]" ends it.
  std::vector<std::string> timeout() override {
    if (done_) return {};
    return EventEncoder::timeout();
  }
  std::vector<std::string> end() override {
    if (failed_) return {};
    if (!done_) return {chat_stream_error_event(std::string(kStreamCutMessage))};
    return {sse_event("[DONE]")};
  }

 private:
  ChunkContext context_;
  std::variant<json::object, LiveExtension> extension_;  // sent once, in the role chunk
  bool usage_chunk_;  // usage in a chunk of its own after the finish chunk
  bool done_ = false;
  bool failed_ = false;
};

// What the live answer owns until it ends.
struct LiveStream {
  ChatEncoder encoder;
  std::unique_ptr<ProviderStream> events;
};

asio::awaitable<void> relay(std::shared_ptr<LiveStream> live, EventSink& sink) {
  co_await write_events(live->encoder, live->events, sink);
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
  error["param"] = nullptr;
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

namespace {

// A finished answer's events: those before and after its text built at
// once, its text's chunks as they are written.
struct FinishedChat {
  ChunkContext context;
  std::vector<std::string> head;
  SharedText answer;  // read in place: a cached answer is shared, not copied
  std::vector<std::string> tail;
};

std::string content_chunk_event(const ChunkContext& context, std::string_view text) {
  json::object d;
  d["content"] = text;
  return chat_chunk_event(context, std::move(d), std::nullopt);
}

// The text goes in one chunk, a large one in chunks of pieces cut between
// characters, each escaped and written before the next is built, so the
// shard serves its other requests in between.
asio::awaitable<void> send_finished(std::shared_ptr<const FinishedChat> chat, EventSink& sink) {
  for (const std::string& event : chat->head) {
    if (!co_await sink.write(event)) co_return;
  }
  std::string_view text = chat->answer.view();
  const size_t piece = text.size() >= kLargeAnswerBytes ? kStreamTextPieceBytes : text.size();
  while (!text.empty()) {
    const size_t n = utf8_cut(text, piece);
    const std::string event = content_chunk_event(chat->context, text.substr(0, n));
    text.remove_prefix(n);
    if (!co_await sink.write(event)) co_return;
  }
  for (const std::string& event : chat->tail) {
    if (!co_await sink.write(event)) co_return;
  }
}

}  // namespace

HttpResponse chat_result_events(const ChunkContext& context, RouteResult result, json::object extension) {
  auto chat = std::make_shared<FinishedChat>();
  chat->context = context;
  chat->head.push_back(chat_chunk_event(context, role_delta(), std::nullopt, json::value(std::move(extension))));
  chat->answer = std::move(result.answer);
  if (!result.tool_calls.empty()) {
    json::object d;
    d["tool_calls"] = chat_tool_call_delta(result.tool_calls);
    chat->tail.push_back(chat_chunk_event(context, std::move(d), std::nullopt));
  }
  chat->tail.push_back(
      chat_chunk_event(context, json::object(), result.tool_calls.empty() ? "stop" : "tool_calls", std::nullopt));
  chat->tail.push_back(usage_chunk_event(context, result.usage.input_tokens, result.usage.output_tokens));
  chat->tail.push_back(sse_event("[DONE]"));

  HttpResponse r;
  set_event_stream_headers(r);
  std::shared_ptr<const FinishedChat> all = std::move(chat);
  r.events = [all](EventSink& sink) { return send_finished(all, sink); };
  return r;
}

namespace {

HttpResponse live_answer(ChatEncoder encoder, std::unique_ptr<ProviderStream> events) {
  auto live = std::make_shared<LiveStream>(LiveStream{std::move(encoder), std::move(events)});
  HttpResponse r;
  set_event_stream_headers(r);
  r.events = [live](EventSink& sink) { return relay(live, sink); };
  return r;
}

}  // namespace

HttpResponse chat_event_stream(ChunkContext context, json::object extension, std::unique_ptr<ProviderStream> events,
                               bool usage_chunk) {
  return live_answer(ChatEncoder(std::move(context), std::move(extension), usage_chunk), std::move(events));
}

HttpResponse chat_event_stream(ChunkContext context, LiveExtension extension, std::unique_ptr<ProviderStream> events,
                               bool usage_chunk) {
  return live_answer(ChatEncoder(std::move(context), std::move(extension), usage_chunk), std::move(events));
}

std::unique_ptr<EventEncoder> chat_event_encoder(ChunkContext context, json::object extension, bool usage_chunk) {
  return std::make_unique<ChatEncoder>(std::move(context), std::move(extension), usage_chunk);
}

}  // namespace zelph
