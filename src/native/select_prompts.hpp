// Prompt selection: applies the prompts a request names (or that automatic
// selection picks: always-on prompts, trigger matches, then the native skill
// model) to a copy of the request. Takes the loaded prompts, the settings and
// the skill model as plain inputs, so request analysis and route execution
// both call it without a Router. Reads its inputs only; any thread. The skill
// model is held (a shared copy) only while one decision computes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/route_request.hpp"
#include "config/config.hpp"
#include "native/native_model.hpp"
#include "native/prediction.hpp"
#include "prompts/prompt.hpp"
#include "util/error.hpp"

namespace zelph {

// The pseudo-skill of the skill model: no prompt applies.
inline constexpr std::string_view kNoSkill = "NO_SKILL";

// A copy of `request` with the selected prompts of `prompts` applied; none
// when selection changes nothing (the caller goes on with `request` itself,
// and nothing is copied); or the error "unknown prompt '{}'; known: {}" when
// the prompt choice names a prompt that is not loaded. Selection is automatic
// only for the prompt field "auto", or without a prompt field when
// `prompts.auto_select` is on; the choice is otherwise the prompt
// field (the empty text included), else the default prompt. Folded values
// (intent, tier, model, cost and latency limits) fill only what the request
// leaves unset; prompt tags are appended after the request's own. Automatic
// selection may consult `skill_model` (thresholds from `decisions`, else 0.85
// and 0.7) with the shapes of `vocab`. Changes no shared state.
Result<std::optional<RouteRequest>> select_prompts(const PromptSet& prompts, const Config& config,
                                                   const std::vector<std::string>& vocab,
                                                   const NativeModelCell& skill_model, const RouteRequest& request);

// The skill model's choice among skill_options(prompts) and NO_SKILL (last,
// so it wins ties) for the raw `question`; none without a model, when the
// probability is below the minimum confidence (or NaN), or when less of the
// question's shape than the known-words threshold is known to the model.
std::optional<NativePrediction> decide_skill_natively(const NativeModelCell& skill_model, const PromptSet& prompts,
                                                      const Config& config, const std::vector<std::string>& vocab,
                                                      std::string_view question);

// The names of the prompts that are not always-on, ascending by bytes.
std::vector<std::string> skill_options(const PromptSet& prompts);

// The names of all prompts, ascending by bytes.
std::vector<std::string> prompt_names(const PromptSet& prompts);

}  // namespace zelph
