/*
 * Turns the payloads of an upstream event stream into queued stream items, which the caller pulls
 * one at a time. Each call of `next` first hands out what is queued; when nothing is, it awaits
 * the SSE decoder and passes the payload to the machine, which appends zero or more items to the
 * same queue. The two machines differ in wire format but share the `payload` signature, so one
 * stream template drives either. What must last from one payload to the next, such as the stop
 * reason or the tool numbering, lives in the machine.
 */
#include "providers/openai_stream.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <utility>

#include "providers/openai_decode.hpp"
#include "providers/sse_decoder.hpp"
#include "util/ids.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// A non-negative integer, else 0.
uint64_t index_of(const json::value* v) {
  if (v == nullptr) return 0;
  if (v->is_uint64()) return v->get_uint64();
  // Signed and unsigned storage are both tried: 3 held as int64 gives 3, while -1 falls through to
  // 0.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return 0;
}

// Null and empty count alike, so a delta with "" as its text puts no empty item in the queue.
bool non_empty_string(const json::string* s) { return s != nullptr && !s->empty(); }

void push_event(std::deque<StreamItem>& out, StreamEvent ev) { out.emplace_back(std::move(ev)); }

}  // namespace

void ChatCompletionsMachine::payload(std::string_view payload, std::deque<StreamItem>& out) {
  if (payload == "[DONE]") {
    if (done_) return;
    done_ = true;
    // Tool calls replace the stop reason just when it is still Other: a stream that started a call
    // and then sent "length" ends with MaxTokens, one that sent no finish_reason ends with
    // ToolUse.
    if (tool_seen_ && stop_ == StopReason::Other) stop_ = StopReason::ToolUse;
    push_event(out, StreamDone{input_tokens_, output_tokens_, stop_});
    return;
  }
  auto parsed = parse_upstream_json(payload);
  if (!parsed.ok()) {
    out.emplace_back(std::move(parsed).error());
    return;
  }
  const json::value& chunk = *parsed;
  if (!chunk.is_object()) return;

  // Usage is read ahead of the choices because a chunk may carry usage with an empty "choices"
  // array, and the return below would lose its counts. A later usage replaces the earlier counts;
  // nothing is added up.
  const json::value* usage = member(&chunk, "usage");
  if (usage != nullptr && !usage->is_null()) {
    input_tokens_ = token_count(member(usage, "prompt_tokens"));
    output_tokens_ = token_count(member(usage, "completion_tokens"));
  }

  const json::value* choices = member(&chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->as_array().empty()) return;
  // Just the first choice is read; further ones in the same chunk give no items.
  const json::value* choice = &choices->as_array()[0];

  if (const json::string* finish = string_of(member(choice, "finish_reason"))) {
    stop_ = openai_stop_reason(std::string(*finish));
  }
  const json::value* delta = member(choice, "delta");
  const json::string* content = string_of(member(delta, "content"));
  if (non_empty_string(content)) push_event(out, TextDelta{std::string(*content)});

  const json::value* calls = member(delta, "tool_calls");
  if (calls == nullptr || !calls->is_array()) return;
  for (const json::value& el : calls->as_array()) {
    const uint64_t index = index_of(member(&el, "index"));
    const json::value* fn = member(&el, "function");
    const json::string* name = string_of(member(fn, "name"));
    // A name marks the start of a call. Later fragments that carry arguments alone skip this block
    // and give a ToolCallArgs under the same index, so the reader joins the pieces by index.
    if (non_empty_string(name)) {
      tool_seen_ = true;
      const json::string* id = string_of(member(&el, "id"));
      // A call that comes without a string id gets a generated one; an id sent as "" is kept.
      std::string id_text = id != nullptr ? std::string(*id) : prefixed_id("call_");
      push_event(out, ToolCallStart{index, std::move(id_text), std::string(*name)});
    }
    const json::string* args = string_of(member(fn, "arguments"));
    if (non_empty_string(args)) push_event(out, ToolCallArgs{index, std::string(*args)});
  }
}

void ResponsesMachine::payload(std::string_view payload, std::deque<StreamItem>& out) {
  // Checked before parsing, since "[DONE]" is not valid JSON and would come out as an error item.
  if (payload == "[DONE]") return;
  auto parsed = parse_upstream_json(payload);
  if (!parsed.ok()) {
    out.emplace_back(std::move(parsed).error());
    return;
  }
  const json::value& event = *parsed;
  const json::string* type = string_of(member(&event, "type"));
  if (type == nullptr) return;

  if (*type == "response.output_text.delta") {
    const json::string* delta = string_of(member(&event, "delta"));
    if (non_empty_string(delta)) push_event(out, TextDelta{std::string(*delta)});
  } else if (*type == "response.output_item.added") {
    const json::value* item = member(&event, "item");
    const json::string* item_type = string_of(member(item, "type"));
    if (item_type == nullptr || *item_type != "function_call") return;
    const uint64_t upstream = index_of(member(&event, "output_index"));
    // The size is taken before the insertion below, so it equals the number of output indexes
    // already mapped. With calls announced at output indexes 1 and 4, the first gets 0 and the
    // second 1, and argument deltas for output index 4 are then sent on as tool 1.
    const uint64_t tool_index = tool_index_.size();
    tool_index_[upstream] = tool_index;
    std::string id;
    // "call_id" wins over the item's own "id" when both are strings.
    if (const json::string* call_id = string_of(member(item, "call_id"))) {
      id = std::string(*call_id);
    } else if (const json::string* item_id = string_of(member(item, "id"))) {
      id = std::string(*item_id);
    }
    const json::string* name = string_of(member(item, "name"));
    push_event(out, ToolCallStart{tool_index, std::move(id), name ? std::string(*name) : std::string()});
  } else if (*type == "response.function_call_arguments.delta") {
    const uint64_t upstream = index_of(member(&event, "output_index"));
    const auto it = tool_index_.find(upstream);
    const uint64_t tool_index = it == tool_index_.end() ? 0 : it->second;
    const json::string* delta = string_of(member(&event, "delta"));
    if (non_empty_string(delta)) push_event(out, ToolCallArgs{tool_index, std::string(*delta)});
  } else if (*type == "response.completed" || *type == "response.incomplete") {
    if (done_) return;
    done_ = true;
    const json::value* response = member(&event, "response");
    const json::string* status = string_of(member(response, "status"));
    StopReason stop = StopReason::EndTurn;
    if (!tool_index_.empty()) {
      stop = StopReason::ToolUse;
    } else if (status != nullptr && *status == "incomplete") {
      stop = StopReason::MaxTokens;
    }
    const json::value* usage = member(response, "usage");
    push_event(out, StreamDone{token_count(member(usage, "input_tokens")), token_count(member(usage, "output_tokens")),
                               stop});
  } else if (*type == "error" || *type == "response.failed") {
    // The message is looked for from the most nested place outwards: response.error.message, then
    // error.message, then a top-level message. The fixed text is used when none of them is a
    // string.
    const json::string* message = string_of(member(member(member(&event, "response"), "error"), "message"));
    if (message == nullptr) message = string_of(member(member(&event, "error"), "message"));
    if (message == nullptr) message = string_of(member(&event, "message"));
    std::string text = message != nullptr ? std::string(*message) : std::string("upstream stream failed");
    out.emplace_back(ProviderError(ProviderError::Kind::Retryable, std::move(text)));
  }
}

namespace {

// `Machine` must be default-constructible and offer `payload(std::string_view,
// std::deque<StreamItem>&)`.
template <typename Machine>
class OpenAiEventStream final : public ProviderStream {
 public:
  OpenAiEventStream(std::shared_ptr<HttpClient> client, HttpBody body)
      : client_(std::move(client)), decoder_(std::move(body)) {}

  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    // A payload may give no item at all, so the loop reads on until there is something to return.
    // One may also give several: a chunk with text and a named tool call with arguments queues
    // three, which three calls of `next` return in order before the decoder is awaited again.
    for (;;) {
      if (!queue_.empty()) {
        std::optional<StreamItem> item(std::move(queue_.front()));
        queue_.pop_front();
        co_return item;
      }
      SseItem sse = co_await decoder_.next();
      switch (sse.kind) {
        case SseItem::Kind::End:
          // The queue is empty whenever the decoder is read, so ending here drops no item.
          co_return std::nullopt;
        case SseItem::Kind::Error: {
          std::optional<StreamItem> failure(StreamItem(transport_error(sse.error)));
          co_return failure;
        }
        case SseItem::Kind::Payload:
          machine_.payload(sse.payload, queue_);
          break;
      }
    }
  }

 private:
  // Declared first so that the body (inside the decoder) goes before it.
  std::shared_ptr<HttpClient> client_;
  SseDecoder decoder_;
  // One machine serves the whole stream; a new one per payload would forget the counts, the done
  // flag and the index map.
  Machine machine_;
  std::deque<StreamItem> queue_;
};

}  // namespace

std::unique_ptr<ProviderStream> make_chat_completions_stream(std::shared_ptr<HttpClient> client, HttpBody body) {
  return std::make_unique<OpenAiEventStream<ChatCompletionsMachine>>(std::move(client), std::move(body));
}

std::unique_ptr<ProviderStream> make_responses_stream(std::shared_ptr<HttpClient> client, HttpBody body) {
  return std::make_unique<OpenAiEventStream<ResponsesMachine>>(std::move(client), std::move(body));
}

}  // namespace zelph
