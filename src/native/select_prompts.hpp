// Prompt selection: applies the prompts a request names (or that automatic
// selection picks) to a copy of the request. Takes the loaded prompts and the
// skill model as plain inputs, so request analysis and route execution both
// call it without a Router. Reads its inputs only; any thread.
#pragma once

#include "api/route_request.hpp"
#include "native/native_model.hpp"
#include "prompts/prompt.hpp"
#include "util/error.hpp"

namespace zelph {

// A copy of `request` with the selected prompts of `prompts` applied; none
// when selection changes nothing (the caller goes on with `request` itself,
// and nothing is copied); or the error "unknown prompt '{}'; known: {}" when
// it names a prompt that is not loaded. Automatic selection may consult
// `skill_model`. Changes no shared state.
//
// For now no prompt is ever applied: the result is always none.
Result<std::optional<RouteRequest>> select_prompts(const PromptSet& prompts, const NativeModelCell& skill_model,
                                                   const RouteRequest& request);

}  // namespace zelph
