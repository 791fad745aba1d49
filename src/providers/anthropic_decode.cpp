/*
 * Turns upstream JSON into provider-neutral results, either a whole answer in one step or a stream
 * payload by payload. Lookups go through small helpers that accept null, so a missing or mistyped
 * member falls through to a default without a check at each level. In a stream, token counts and
 * the stop reason arrive in separate events; the decoder stores them silently and reports them
 * together on "message_stop". It also remembers which upstream block became which tool call, so
 * that later argument pieces can be matched to it.
 */
#include "providers/anthropic_decode.hpp"

#include <boost/json/object.hpp>

#include <string>

#include "providers/provider_types.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {
namespace json = boost::json;

namespace {

// Accepting null lets calls nest: if "message" is missing, the lookups of "usage" and
// "input_tokens" inside it give null too.
const json::value* object_member(const json::value* v, std::string_view key) {
  if (!v) return nullptr;
  const json::object* o = v->if_object();
  return o ? o->if_contains(key) : nullptr;
}

// The view points into the JSON value, so the text must be copied if it is to outlive that value.
std::optional<std::string_view> string_at(const json::value* v) {
  if (v && v->is_string()) return std::string_view(v->get_string());
  return std::nullopt;
}

std::string text_or_empty(const json::value* v) { return std::string(string_at(v).value_or("")); }

// Integers only: fractions, exponents and negative numbers do not count.
std::optional<uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  // Boost.JSON's parser stores a whole number as signed when it fits and as unsigned above that
  // range, so 12 is caught by the second test and 2^63 by this one.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<uint64_t>(v->get_int64());
  return std::nullopt;
}

// Larger counts keep their low 32 bits.
std::optional<uint32_t> usage_token_count(const json::value* v) {
  auto n = non_negative_integer(v);
  if (!n) return std::nullopt;
  // For example, 4294967297 (2^32 + 1) comes out as 1.
  return static_cast<uint32_t>(*n);
}

}  // namespace

StopReason anthropic_stop_reason(std::optional<std::string_view> reason) {
  if (!reason) return StopReason::Other;
  if (*reason == "end_turn" || *reason == "stop_sequence") return StopReason::EndTurn;
  if (*reason == "max_tokens") return StopReason::MaxTokens;
  if (*reason == "refusal") return StopReason::Refusal;
  if (*reason == "tool_use") return StopReason::ToolUse;
  return StopReason::Other;
}

Completion decode_messages_response(const json::value& doc) {
  Completion c;
  if (const json::value* content = object_member(&doc, "content"); content && content->is_array()) {
    for (const json::value& block : content->get_array()) {
      auto type = string_at(object_member(&block, "type"));
      // An absent type compares unequal to both names, so such a block is skipped. Text blocks are
      // joined without a separator.
      if (type == "text") {
        if (auto text = string_at(object_member(&block, "text"))) c.text += *text;
      } else if (type == "tool_use") {
        ToolCall call;
        call.id = text_or_empty(object_member(&block, "id"));
        call.name = text_or_empty(object_member(&block, "name"));
        const json::value* input = object_member(&block, "input");
        // The arguments are carried as JSON text, so the parsed value is written back out; a block
        // without "input" gets the text "null".
        call.arguments = input ? write_json(*input) : "null";
        c.tool_calls.push_back(std::move(call));
      }
    }
  }
  const json::value* usage = object_member(&doc, "usage");
  c.input_tokens = usage_token_count(object_member(usage, "input_tokens")).value_or(0);
  c.output_tokens = usage_token_count(object_member(usage, "output_tokens")).value_or(0);
  c.cached_tokens = usage_token_count(object_member(usage, "cache_read_input_tokens")).value_or(0);
  c.cache_write_tokens = usage_token_count(object_member(usage, "cache_creation_input_tokens")).value_or(0);
  c.stop = anthropic_stop_reason(string_at(object_member(&doc, "stop_reason")));
  return c;
}

std::optional<ProviderResult<StreamEvent>> MessagesDecoder::payload(std::string_view text) {
  auto parsed = parse_upstream_json(text);
  if (!parsed.ok()) return ProviderResult<StreamEvent>(std::move(parsed).error());
  // Views taken below point into the local `parsed`, which is why the events are given their own
  // string copies.
  const json::value& ev = *parsed;
  auto type = string_at(object_member(&ev, "type"));
  if (!type) return std::nullopt;

  if (*type == "message_start") {
    // A payload without a usable count leaves the earlier value in place.
    if (auto n = usage_token_count(object_member(object_member(object_member(&ev, "message"), "usage"), "input_tokens"))) input_tokens_ = *n;
    return std::nullopt;
  }
  if (*type == "content_block_start") {
    const json::value* block = object_member(&ev, "content_block");
    if (string_at(object_member(block, "type")) != "tool_use") return std::nullopt;
    // Tool calls are numbered by how many blocks were recorded before: with text at upstream index
    // 0 and tools at 1 and 2, the tools become 0 and 1.
    const uint64_t n = blocks_.size();
    blocks_[non_negative_integer(object_member(&ev, "index")).value_or(0)] = n;
    StreamEvent start = ToolCallStart{n, text_or_empty(object_member(block, "id")), text_or_empty(object_member(block, "name"))};
    return ProviderResult<StreamEvent>(std::move(start));
  }
  if (*type == "content_block_delta") {
    const json::value* delta = object_member(&ev, "delta");
    auto delta_type = string_at(object_member(delta, "type"));
    if (delta_type == "text_delta") {
      auto t = string_at(object_member(delta, "text"));
      // Empty pieces give no event, so the stream moves on to the next payload.
      if (!t || t->empty()) return std::nullopt;
      StreamEvent e = TextDelta{std::string(*t)};
      return ProviderResult<StreamEvent>(std::move(e));
    }
    if (delta_type == "input_json_delta") {
      auto part = string_at(object_member(delta, "partial_json"));
      if (!part || part->empty()) return std::nullopt;
      uint64_t index = 0;
      // Keyed as the block's start was, so a missing index finds block 0.
      if (auto it = blocks_.find(non_negative_integer(object_member(&ev, "index")).value_or(0)); it != blocks_.end())
        index = it->second;
      StreamEvent e = ToolCallArgs{index, std::string(*part)};
      return ProviderResult<StreamEvent>(std::move(e));
    }
    return std::nullopt;
  }
  if (*type == "message_delta") {
    // The new count replaces the old one and is not added to it: 10 followed by 25 leaves 25.
    if (auto n = usage_token_count(object_member(object_member(&ev, "usage"), "output_tokens"))) output_tokens_ = *n;
    // A null stop reason is not a string, so it keeps the one already stored.
    if (auto reason = string_at(object_member(object_member(&ev, "delta"), "stop_reason"))) stop_ = anthropic_stop_reason(reason);
    return std::nullopt;
  }
  if (*type == "message_stop") {
    StreamEvent done = StreamDone{input_tokens_, output_tokens_, stop_};
    return ProviderResult<StreamEvent>(std::move(done));
  }
  if (*type == "error") {
    auto message = string_at(object_member(object_member(&ev, "error"), "message"));
    return ProviderResult<StreamEvent>(
        // A real message is a few lines; it is masked for the key later.
        ProviderError(ProviderError::Kind::Retryable,
                      message ? truncate_chars(*message, kUpstreamMessageChars) : std::string("stream error")));
  }
  // Types with nothing to report, such as "ping" or "content_block_stop", end here without an
  // event or an error.
  return std::nullopt;
}

}  // namespace zelph
