// One completed tool-call turn observed outside the gateway (the body of the
// learn endpoint, a line of the warm command's file); learning a route from
// it is execution/learning.hpp's. Plain data.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelph {

// A turn a client saw elsewhere: the user's question, the tool the model
// called with its arguments (JSON text, not a nested object), and optionally
// what the tool returned and what the model answered.
struct ObservedTurn {
  std::string question;
  std::string tool;
  std::string arguments;
  std::vector<std::string> tool_names;
  std::optional<std::string> tool_result;
  std::optional<std::string> answer;
  std::optional<std::string> answer_template;
  bool needs_analysis = false;
  std::optional<std::string> cache_key;
  std::optional<std::string> prompt;
  std::vector<std::string> tags;
};

}  // namespace zelph
