// The rewrite of a Responses body into the Chat Completions body it stands
// for, so that both endpoints share one conversion into a RouteRequest. Pure
// functions of their arguments; called from the request's task.
#pragma once

#include <variant>

#include "api/chat_request.hpp"
#include "api/responses_request.hpp"
#include "api/route_request.hpp"
#include "server/chat_conversion.hpp"
#include "server/http.hpp"

namespace zelph {

// The ChatRequest that `body` (consumed) stands for, or the 400
// "invalid_request_error" answer of the first refusal: a
// "previous_response_id" (any text), an "input" neither a string nor an
// array, an input item whose "type" is a string other than "message",
// "function_call" and "function_call_output". Nothing else is judged here.
std::variant<ChatRequest, HttpResponse> responses_to_chat_request(ResponsesRequest body);

// responses_to_chat_request, then chat_to_route_request on the result and
// `headers`: the RouteRequest, or the first refusal of either.
std::variant<RouteRequest, HttpResponse> responses_to_route_request(ResponsesRequest body,
                                                                    const HeaderFields& headers);

}  // namespace zelph
