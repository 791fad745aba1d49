#include "api/chat_message.hpp"

namespace zelph {

std::string take_chars(std::string_view text, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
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
    if (it->role == "user" && !it->tool_call_id) return &*it;
  }
  return nullptr;
}

}  // namespace zelph
