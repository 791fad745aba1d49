/*
 * Turns a matched routing rule into a finished route result without a model: rule_tool_call checks
 * the phase, the rule and the offered tools, then rule_tool_arguments writes the rule's arguments
 * as JSON and fills their placeholders with what the rule's pattern captured from the question.
 * Filling works on the finished JSON text, so each capture is escaped on its way in. One rule
 * index addresses both the configured rules and the Router's compiled patterns.
 */
#include "router/rule_tool_call.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "router/analysis.hpp"
#include "router/router.hpp"
#include "util/ids.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

// (group name, captured text) of the named groups that took part in the
// pattern's first match, in group order; empty when it does not match.
std::vector<std::pair<std::string, std::string>> named_captures(const re2::RE2& re, std::string_view question) {
  std::vector<std::pair<std::string, std::string>> out;
  const int groups = re.NumberOfCapturingGroups();
  // Slot 0 holds the whole match and group k sits at sub[k], so a pattern with two groups needs
  // three slots.
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re.Match(re2::StringPiece(question.data(), question.size()), 0, question.size(), re2::RE2::UNANCHORED,
                sub.data(), groups + 1)) {
    return out;
  }
  // RE2 keys its map by name, so the pairs are turned round and sorted by index: (?P<b>x)(?P<a>y)
  // yields b before a.
  std::vector<std::pair<int, std::string>> named;
  for (const auto& [name, index] : re.NamedCapturingGroups()) named.emplace_back(index, name);
  std::sort(named.begin(), named.end());
  for (const auto& [index, name] : named) {
    const re2::StringPiece& piece = sub[static_cast<size_t>(index)];
    // A group that took no part in the match has no position at all.
    if (piece.data() == nullptr) continue;
    out.emplace_back(name, std::string(piece.data(), piece.size()));
  }
  return out;
}

}  // namespace

std::string json_escape_content(std::string_view text) {
  // The JSON writer's escaping, without the surrounding quotes.
  std::string quoted;
  append_json_string(quoted, text);
  // The writer puts a quote at each end, so the size is at least 2 and empty text gives an empty
  // result.
  return quoted.substr(1, quoted.size() - 2);
}

std::string substitute_placeholders(std::string_view text,
                                    const std::vector<std::pair<std::string, std::string>>& captures) {
  if (captures.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 2, "{{") == 0) {
      size_t close = text.find("}}", i + 2);
      if (close != std::string_view::npos) {
        std::string_view name = text.substr(i + 2, close - i - 2);
        auto hit = std::find_if(captures.begin(), captures.end(), [&](const auto& c) { return c.first == name; });
        if (hit != captures.end()) {
          out += json_escape_content(hit->second);
          i = close + 2;
          continue;
        }
      }
    }
    // Only one character is copied before the scan tries again, so a placeholder may start inside
    // a failed one: with id captured as 7, "{{{id}}" first looks up "{id", copies "{", then finds
    // "{{id}}" and gives "{7".
    out += text[i];
    ++i;
  }
  return out;
}

std::string rule_tool_arguments(const Router& router, size_t rule_index, std::string_view question) {
  // at() throws for an index past the configured rules, so the caller must pass a valid one;
  // rule_tool_call checks it beforehand.
  const Rule& rule = router.config.routing.rules.at(rule_index);
  if (!rule.respond_with_tool) return {};
  std::string text = write_json(rule.respond_with_tool->arguments);
  // Without a usable pattern nothing can be captured, and the arguments go out with their
  // placeholders as written.
  if (rule_index >= router.rule_patterns.size() || router.rule_patterns[rule_index] == nullptr) return text;
  return substitute_placeholders(text, named_captures(*router.rule_patterns[rule_index], question));
}

std::vector<std::pair<std::string, std::string>> rule_named_captures(const Router& router, size_t rule_index,
                                                                     std::string_view text) {
  if (rule_index >= router.rule_patterns.size() || router.rule_patterns[rule_index] == nullptr) return {};
  return named_captures(*router.rule_patterns[rule_index], text);
}

std::optional<RouteResult> rule_tool_call(const Router& router, const RouteRequest& request,
                                          const RouteExplanation& explanation) {
  if (explanation.signals.phase != Phase::ToolSelect) return std::nullopt;
  std::string_view question = request_question(request);
  const std::optional<size_t> index = explanation.matched_rule_index;
  if (!index || *index >= router.config.routing.rules.size()) return std::nullopt;
  const Rule& rule = router.config.routing.rules[*index];
  if (!rule.respond_with_tool) return std::nullopt;
  const std::string& tool = rule.respond_with_tool->name;
  bool offered = std::any_of(request.tools.begin(), request.tools.end(),
                             [&](const ToolSpec& t) { return t.name == tool; });
  if (!offered) return std::nullopt;

  std::string label = "rule:" + rule.name;
  RouteResult result;
  result.decision = explanation;
  result.tool_calls.push_back(ToolCall{prefixed_id("call_"), tool, rule_tool_arguments(router, *index, question)});
  result.served_by = label;
  // No model ran, so the attempt carries a zero and an empty usage.
  result.attempts.push_back(Attempt{label, AttemptOutcome::Ok, "deterministic tool call from rule", 0, Usage{}});
  result.confidence.score = 1.0;
  result.confidence.grounding = 1.0;
  return result;
}

}  // namespace zelph
