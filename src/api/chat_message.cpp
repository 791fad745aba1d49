/*
 * Small helpers over conversation records: cutting text by characters, finding the last question,
 * naming tools for a choice and estimating the work of writing messages and tools. They keep no
 * state between calls.
 */
#include "api/chat_message.hpp"

#include "util/json_write.hpp"

namespace zelph {

std::string take_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so the cut falls
    // before a character's first byte: "héllo" with n = 2 is cut at byte 3 and gives "hé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == n) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

std::string text_or_question_mark(const std::optional<std::string>& text) { return text ? *text : "?"; }

bool contains_text(const std::vector<std::string>& list, std::string_view text) {
  for (const auto& s : list) {
    if (s == text) return true;
  }
  return false;
}

std::vector<ChoicePair> operation_descriptions(const std::vector<ToolSpec>& tools) {
  std::vector<ChoicePair> out;
  out.reserve(tools.size());
  for (const auto& t : tools) {
    std::string desc = t.description;
    if (desc.empty()) {
      desc = t.name;
      for (auto& c : desc) {
        if (c == '_') c = ' ';
      }
    }
    out.emplace_back(t.name, std::move(desc));
  }
  return out;
}

const ChatMessage* last_user_question(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    // The pointer leads into the caller's vector and is valid only as long as that element stays
    // in place.
    if (it->role == "user" && !it->tool_call_id) return &*it;
  }
  return nullptr;
}

void count_written(std::span<const ChatMessage> messages, std::span<const ToolSpec> tools, WorkCounts& counts,
                   uint64_t enough_ns) {
  // Asked before each message, call and tool, so a long conversation is not walked to its end once
  // the estimate is high enough.
  auto done = [&] { return estimate_ns(WorkStep::ReadBody, counts) >= enough_ns; };
  auto text = [&](std::string_view t) { count_written(t, counts, enough_ns); };
  for (const ChatMessage& m : messages) {
    if (done()) return;
    text(m.content);
    for (const ToolCall& call : m.tool_calls) {
      if (done()) return;
      text(call.id);
      text(call.name);
      text(call.arguments);
    }
    if (m.tool_call_id) text(*m.tool_call_id);
  }
  for (const ToolSpec& tool : tools) {
    if (done()) return;
    text(tool.name);
    text(tool.description);
    count_written(tool.parameters, counts, enough_ns);
  }
}

}  // namespace zelph
