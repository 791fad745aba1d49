// Question heuristics used by request analysis: a keyword guess of the
// intent, the code-marker test and the under-specified test. Pure functions
// over the question text; any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/intent.hpp"

namespace zelph {

// The intent guessed from keywords; the first class that fires decides.
Intent heuristic_intent(std::string_view question, size_t context_chunks);

// True for a code fence, or for two or more distinct code markers.
bool has_code_markers(std::string_view text);

// True when the question cannot stand on its own (a follow-up without
// history, or a very short question without context).
bool is_under_specified(std::string_view question, Intent intent, bool offers_tools, size_t context_chunks,
                        const std::vector<ChatMessage>& messages);

}  // namespace zelph
