// One completed tool-call turn observed outside the gateway (the body of the
// learn endpoint, a line of the warm command's file), and the step that
// learns a route from it. Plain data; learning may run on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zelph {

class Router;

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

// Teaches the route memory one observed turn. Returns the question shape of
// the route stored or reinforced, or none when the turn was skipped (learned
// routes off, tool not allowed, arguments not learnable, an error result, or
// the memory declined it). The scope is that of a request with the turn's
// prompt, cache key, tags and `tool_names`. The answer template is the
// turn's own, else one derived from `answer` and `tool_result`; a template
// that still holds literal data is dropped with an INFO line and the turn is
// learned without one. No vector is stored. Never fails, never waits, never
// persists; takes the memory lock only while learning.
std::optional<std::string> learn_from_observed_turn(Router& router, ObservedTurn turn);

}  // namespace zelph
