// The JSON body of one Anthropic Messages request, built from the
// provider-neutral request and the model's settings. Pure functions; any
// thread.
#pragma once

#include <boost/json/object.hpp>

#include <string>

#include "config/providers.hpp"
#include "providers/model_request.hpp"

namespace zelph {

// The Messages request body. Keys go out in a fixed order: model, max_tokens,
// messages, stream, then system, thinking, output_config, temperature and
// fallbacks when they apply, the JSON-output instruction (folded into
// output_config or system when those exist already), tools and tool_choice.
// Consecutive tool results share one user entry; tool-call arguments that are
// not one complete JSON value go out as {}. Never fails. Written as text
// straight from the request; `build_messages_body` gives the same body as a
// JSON object, for inspection.
std::string messages_body_text(const ModelConfig& model, const ModelRequest& request, bool stream);
boost::json::object build_messages_body(const ModelConfig& model, const ModelRequest& request, bool stream);

// The system block appended for a "json_object" response format.
inline constexpr const char* kJsonObjectInstruction = "Respond with a single JSON object and nothing else.";

}  // namespace zelph
