// Question heuristics used by request analysis: a keyword guess of the
// intent, the code-marker test and the under-specified test. They depend on
// the question text alone; a QuestionHeuristics is for one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/intent.hpp"

namespace zelph {

// True for a code fence, or for two or more distinct code markers.
bool has_code_markers(std::string_view text);

// QuestionHeuristics::intent of one question.
Intent heuristic_intent(std::string_view question, size_t context_chunks);

// QuestionHeuristics::under_specified of one question.
bool is_under_specified(std::string_view question, Intent intent, bool offers_tools, size_t context_chunks,
                        const std::vector<ChatMessage>& messages);

// The heuristics over one question. The question is trimmed, lowered and
// searched for keywords once, on the first call that needs it, however many
// of the tests below are asked. Holds a view of the question, which must
// outlive it.
class QuestionHeuristics {
 public:
  explicit QuestionHeuristics(std::string_view question) : question_(question) {}

  // The intent guessed from keywords; the first class that fires decides.
  Intent intent(size_t context_chunks);

  // has_code_markers of the question.
  bool has_code();

  // True when the question cannot stand on its own (a follow-up without
  // history, or a very short question without context).
  bool under_specified(Intent intent, bool offers_tools, size_t context_chunks,
                       const std::vector<ChatMessage>& messages);

 private:
  void read();
  // The lowered question itself.
  std::string_view lower() const { return std::string_view(padded_).substr(1, padded_.size() - 2); }

  std::string_view question_;
  bool read_ = false;
  std::string padded_;  // the lowered, trimmed question with one blank at each end
  size_t words_ = 0;    // pieces between runs of white space
  uint32_t lists_ = 0;  // which keyword lists have a word in it
  size_t question_words_ = 0;  // question words after a blank, counted without overlap
  std::optional<bool> has_code_;
};

}  // namespace zelph
