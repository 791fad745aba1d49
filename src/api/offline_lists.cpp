/*
 * Builds the offline commands' lists, each in one pass over its input and in input order. The JSON
 * collectors go through as_array and test each element's kind before using it, so unsuitable input
 * shortens the result instead of raising an error. The other builders map each input record to one
 * output entry, and generation_prompts gets its texts from generation_prompt.
 */
#include "api/offline_lists.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

namespace zelph {

namespace {

// Folds a null pointer and a value of another kind into one null result, so the collectors need a
// single test.
const boost::json::array* as_array(const boost::json::value* v) { return v ? v->if_array() : nullptr; }

}  // namespace

std::vector<std::string> collect_json_strings(const boost::json::value* v) {
  std::vector<std::string> out;
  if (const auto* a = as_array(v)) {
    for (const auto& e : *a)
      if (const auto* s = e.if_string()) out.emplace_back(s->data(), s->size());
  }
  return out;
}

std::vector<Chunk> collect_json_scores(const boost::json::value* v) {
  std::vector<Chunk> out;
  if (const auto* a = as_array(v)) {
    for (const auto& e : *a)
      if (e.is_number()) out.push_back(Chunk{"passage", e.to_number<double>(), std::nullopt});
  }
  return out;
}

std::vector<ToolSpec> collect_json_tools(const boost::json::value* v) {
  std::vector<ToolSpec> out;
  if (const auto* a = as_array(v)) {
    for (const auto& e : *a) {
      if (const auto* s = e.if_string())
        out.push_back(ToolSpec{std::string(s->data(), s->size()), "", boost::json::object{{"type", "object"}}});
    }
  }
  return out;
}

std::vector<Chunk> chunks_from_scores(const std::vector<double>& scores) {
  std::vector<Chunk> out;
  out.reserve(scores.size());
  for (double s : scores) out.push_back(Chunk{"", s, std::nullopt});
  return out;
}

std::vector<std::string> operation_list_lines(const std::vector<OperationOutline>& ops) {
  std::vector<std::string> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.push_back(fmt::format("- {}: {}", op.name, op.description));
  return out;
}

// Placeholders are looked for only in the literal, so braces inside a description or params come
// out unchanged.
std::string generation_prompt(size_t per_operation, const OperationOutline& op) {
  return fmt::format(
      "Write {} different questions a user could ask that this operation answers exactly:\n{}\nParameters: {}\n"
      "Vary wording, word order, length, formality and small typos. Use realistic, varied values for every "
      "parameter.",
      per_operation, op.description, op.params);
}

std::vector<ChoicePair> generation_prompts(size_t per_operation, const std::vector<OperationOutline>& ops) {
  std::vector<ChoicePair> out;
  out.reserve(ops.size());
  for (const auto& op : ops) out.emplace_back(op.name, generation_prompt(per_operation, op));
  return out;
}

}  // namespace zelph
