// The provider-neutral conversation records: messages, the tool calls an
// assistant message carries and the tools a request offers, plus the small
// text and list helpers many layers share. Plain values; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/work_estimate.hpp"

namespace zelph {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text of an object
  bool operator==(const ToolCall&) const = default;
};

struct ChatMessage {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> tool_call_id;

  static ChatMessage user(std::string text) { return ChatMessage{"user", std::move(text), {}, std::nullopt}; }
  bool operator==(const ChatMessage&) const = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  boost::json::value parameters;  // JSON Schema of the arguments object
  // The client's "strict" (arguments must follow the schema exactly), passed
  // on to the upstreams that know it; absent when not given.
  std::optional<bool> strict = std::nullopt;
  bool operator==(const ToolSpec&) const = default;
};

// What writing these messages and tools into a model's body puts there,
// added to `counts` (util/json_write.hpp `count_written`); stops once the
// estimate reaches `enough_ns`.
void count_written(std::span<const ChatMessage> messages, std::span<const ToolSpec> tools, WorkCounts& counts,
                   uint64_t enough_ns = kNetworkThreadShareNs);

// (name, description) offered to a decision.
using ChoicePair = std::pair<std::string, std::string>;

// The first N characters of `text` (all of it when shorter); nothing appended.
std::string take_chars(std::string_view text, size_t n);

// The text when present, "?" when absent.
std::string text_or_question_mark(const std::optional<std::string>& text);

// True when some element equals `text` byte for byte.
bool contains_text(const std::vector<std::string>& list, std::string_view text);

// One pair per tool: its name and its description, or when that is empty the
// name with every "_" replaced by a blank.
std::vector<ChoicePair> operation_descriptions(const std::vector<ToolSpec>& tools);

// The question of a conversation: the content of the last message with role
// "user" and no tool_call_id; none when there is no such message.
const ChatMessage* last_user_question(const std::vector<ChatMessage>& messages);

}  // namespace zelph
