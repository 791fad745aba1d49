/*
 * Assembles a model call's input by splitting the request into a stable system text, a variable
 * system text and the conversation. Named prompts are resolved first, and an unknown name ends the
 * build. System messages, retrieved chunks and the answer-plan instruction are then gathered in
 * that order and joined into the variable text, while other messages keep their order. The plan
 * tool and its instruction are added together under the same condition. The placed variant runs
 * this same build, choosing only where it runs.
 */
#include "execution/model_request_builder.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "router/router.hpp"
#include "util/async.hpp"
#include "util/json_write.hpp"
#include "util/work_estimate.hpp"
#include "util/json_debug.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr std::string_view kAnswerPlanDescription =
    "Plan the final answer before the data arrives. Call this in the same turn as any data tool call.";
constexpr std::string_view kTemplateDescription =
    "Markdown for the final answer with placeholders for fields of the data tool's JSON result: {{field}}, "
    "{{a.b.0}}, {{rows|table}} for an array of objects, {{rows|count}}, {{_raw}} for the raw result.";
constexpr std::string_view kNeedsAnalysisDescription =
    "true only if answering requires interpreting the data (trends, causes, comparisons, recommendations) rather "
    "than presenting it.";
constexpr std::string_view kPlanInstructionHead = "Whenever you call a data tool, also call `";
constexpr std::string_view kPlanInstructionTail =
    "` in the same turn with a template for the final answer written for that tool's expected JSON result, using "
    "{{field}} placeholders, {{rows|table}} for arrays of objects and {{rows|count}} for counts. Set "
    "needs_analysis to true only when the answer must interpret the data. Never mention templates or "
    "placeholders to the user.";



// The intent picks the grounding text: strict intents get the strict wording, the others the open
// one. Chunks are numbered from 1 in the order given, so a second chunk without a source opens as
// id "2" with source "unknown".
std::string context_block(const RoutingConfig& routing, const std::vector<Chunk>& chunks, Intent intent) {
  std::string out = is_strict_intent(intent) ? routing.grounding_strict : routing.grounding_open;
  out += "\n\n<context>\n";
  size_t number = 0;
  for (const Chunk& chunk : chunks) {
    ++number;
    out += "<chunk id=\"";
    out += std::to_string(number);
    out += "\" source=\"";
    out += chunk.source ? *chunk.source : std::string("unknown");
    out += "\">\n";
    out += chunk.text;
    out += "\n</chunk>\n";
  }
  out += "</context>";
  return out;
}

std::string join_blank_line(std::vector<std::string>&& pieces) {
  // One piece (a client's long system text, say) is moved, not copied.
  if (pieces.size() == 1) return std::move(pieces.front());
  // Two bytes are counted for each piece though the first has no separator, so the reserve is
  // slightly large and the appends need no reallocation: pieces of 3 and 4 bytes reserve 11 and
  // write 9.
  size_t total = 0;
  for (const std::string& piece : pieces) total += piece.size() + 2;
  std::string out;
  out.reserve(total);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += pieces[i];
  }
  return out;
}

Error unknown_prompt(std::string_view name, const PromptSet& set) {
  std::vector<std::string> known;
  known.reserve(set.prompts.size());
  for (const auto& entry : set.prompts) known.push_back(entry.first);
  // Byte order, whatever order the set keeps.
  std::sort(known.begin(), known.end(), [](const std::string& a, const std::string& b) {
    // Plain char may be signed, so the casts make bytes above 0x7F sort after ASCII on every
    // platform.
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  });
  return Error(fmt::format("unknown prompt {}; known: {}", quote_input(name, "'", "'"), debug_str_list(known)));
}

// The instruction texts of the named prompts joined by a blank line; none
// when no name is left after splitting.
Result<std::optional<std::string>> stable_system_of(const PromptSet& set, const std::optional<std::string>& names) {
  if (!names) return std::optional<std::string>();
  std::vector<std::string> texts;
  std::string_view rest = *names;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a comma, find gives npos and substr takes all that is left, so the last name goes
    // through the same path. For "a, ,b" the pieces are "a", an empty one that is skipped, and
    // "b". A name given twice adds its text twice.
    const std::string_view name = trim_white_space(rest.substr(0, comma));
    if (!name.empty()) {
      auto it = set.prompts.find(std::string(name));
      if (it == set.prompts.end()) return unknown_prompt(name, set);
      texts.push_back(it->second.text);
    }
    // This must leave the loop before the prefix is removed: npos + 1 wraps to 0, so nothing would
    // be removed and the last name would be read forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (texts.empty()) return std::optional<std::string>();
  return std::optional<std::string>(join_blank_line(std::move(texts)));
}

// Decides for both the extra tool and its instruction, so the model is not told to call a tool it
// was not offered. The request must bring tools of its own, since a plan goes along with a data
// tool call.
bool offers_answer_plan(const RoutingConfig& routing, const RouteRequest& request) {
  if (request.tools.empty() || !routing.speculative_answer.enabled) return false;
  // The return of a tool result is answered from that result, not planned.
  return request.messages.empty() || !request.messages.back().tool_call_id;
}

}  // namespace

// Builds a JSON schema with both properties required. The tool name comes from the settings, and
// the instruction text must use that same name for the model to find the tool.
ToolSpec answer_plan_tool(const SpeculativeAnswer& settings) {
  namespace json = boost::json;
  json::object template_prop;
  template_prop["type"] = "string";
  template_prop["description"] = kTemplateDescription;
  json::object needs_analysis_prop;
  needs_analysis_prop["type"] = "boolean";
  needs_analysis_prop["description"] = kNeedsAnalysisDescription;
  json::object properties;
  properties["template"] = std::move(template_prop);
  properties["needs_analysis"] = std::move(needs_analysis_prop);
  json::object parameters;
  parameters["type"] = "object";
  parameters["properties"] = std::move(properties);
  parameters["required"] = json::array{"template", "needs_analysis"};
  return ToolSpec{settings.tool_name, std::string(kAnswerPlanDescription), json::value(std::move(parameters))};
}

Result<ModelRequest> build_model_request(const Router& router, const RouteRequest& request, uint32_t max_output,
                                         Intent intent) {
  const RoutingConfig& routing = router.config.routing;
  // A prompt that is present but holds only blanks or commas still replaces the default, and the
  // request then has no stable system text.
  const PromptSet& prompts = router.prompt_set;
  // The request's own names replace the default entirely.
  const std::optional<std::string>& names = request.prompt ? request.prompt : prompts.default_name;
  ZELPH_TRY_ASSIGN(std::optional<std::string> stable, stable_system_of(prompts, names));

  ModelRequest out;
  out.stable_system = std::move(stable);

  std::vector<std::string> pieces;
  out.messages.reserve(request.messages.size());
  for (const ChatMessage& m : request.messages) {
    // System messages are lifted out wherever they stand in the conversation, so they end up ahead
    // of all other turns.
    if (m.role == "system") {
      pieces.push_back(m.content);
    } else {
      out.messages.push_back(m);
    }
  }
  if (!request.context.empty()) pieces.push_back(context_block(routing, request.context, intent));

  out.tools = request.tools;
  if (offers_answer_plan(routing, request)) {
    const SpeculativeAnswer& spec = routing.speculative_answer;
    // Added to the copy in the outgoing request, after the client's own tools; the incoming
    // request stays unchanged.
    out.tools.push_back(answer_plan_tool(spec));
    std::string instruction(kPlanInstructionHead);
    instruction += spec.tool_name;
    instruction += kPlanInstructionTail;
    pieces.push_back(std::move(instruction));
  }
  // With no pieces the field is left unset rather than set to an empty text.
  if (!pieces.empty()) out.system = join_blank_line(std::move(pieces));

  out.tool_choice = request.tool_choice;
  out.temperature = request.temperature;
  out.effort = request.effort;
  out.response_format = request.response_format;
  out.sampling = request.sampling;
  // The model's limit caps both the requested and the default value: with a limit of 4096, a
  // request for 8000 gives 4096, and no request with a default of 1024 gives 1024.
  out.max_tokens = std::min(max_output, request.max_tokens.value_or(routing.default_max_tokens));
  return out;
}

boost::asio::awaitable<Result<ModelRequest>> build_model_request_placed(const Router& router,
                                                                       const RouteRequest& request,
                                                                       uint32_t max_output, Intent intent) {
  // Only the request's chunks, messages and tools are counted; named prompt texts and the plan
  // instruction are left out of the estimate.
  WorkCounts counts;
  for (const Chunk& chunk : request.context) count_written(chunk.text, counts);
  count_written(request.messages, request.tools, counts);
  // Captures by reference, which holds because this coroutine's frame stays alive while it awaits
  // the build; the caller must keep the router and request alive as long.
  auto build = [&] { return build_model_request(router, request, max_output, intent); };
  co_return co_await run_placed(runs_on_pool(WorkStep::ReadBody, counts), build);
}

}  // namespace zelph
