// List builders of the offline commands: the evaluation file's tags, scores
// and tools, the route command's scores, and the augment command's
// operation list and generation prompts. Pure functions; any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_message.hpp"
#include "api/zelph_ext.hpp"

namespace zelph {

// One catalog operation as the augment command summarises it.
struct OperationOutline {
  std::string name;
  std::string description;
  std::string params;  // a text summarising the operation's parameters
};

// The evaluation builders take the field's value, or nullptr when the line
// lacks the field. A value that is not an array gives an empty list, and
// elements of another kind are skipped.
// The string elements, in order.
std::vector<std::string> collect_json_strings(const boost::json::value* v);
// One chunk per number element (whole numbers as floats), text "passage",
// no source.
std::vector<Chunk> collect_json_scores(const boost::json::value* v);
// One tool per string element: that name, no description, parameters
// {"type":"object"}.
std::vector<ToolSpec> collect_json_tools(const boost::json::value* v);

// The route command's scores: one chunk per score, empty text, no source.
std::vector<Chunk> chunks_from_scores(const std::vector<double>& scores);

// "- {name}: {description}" per operation, in order.
std::vector<std::string> operation_list_lines(const std::vector<OperationOutline>& ops);

// The choices of the operation decision: (name, "") per catalog operation,
// in catalog order, then `extra` when given (the plan stage passes
// ("UNSUPPORTED", "")). `Op` is any record with a text member `name`, so this
// layer needs no planner types (the catalog's PlanOperation in practice).
template <typename Op>
std::vector<ChoicePair> collect_pairs(const std::vector<Op>& ops, const std::optional<ChoicePair>& extra) {
  std::vector<ChoicePair> out;
  out.reserve(ops.size() + (extra ? 1 : 0));
  for (const Op& op : ops) out.emplace_back(op.name, std::string());
  if (extra) out.push_back(*extra);
  return out;
}

// The four-line prompt asking for `per_operation` questions that `op`
// answers; no line break after the last line.
std::string generation_prompt(size_t per_operation, const OperationOutline& op);
// (name, generation prompt) per operation, in order.
std::vector<ChoicePair> generation_prompts(size_t per_operation, const std::vector<OperationOutline>& ops);

}  // namespace zelph
