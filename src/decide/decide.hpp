// The decision call: which of a fixed list of options answers a question,
// taken from the native plan or tool model (gated by word coverage and a
// threshold) or from the external decision engine, as `decisions.engine`
// says. Never falls back from one to the other and never fails: a decision
// that cannot be taken is none. Called from request coroutines; the native
// branch holds a model only while it computes, the external one waits on the
// network holding nothing.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "native/engine_client.hpp"
#include "router/decision.hpp"
#include "util/clock.hpp"

namespace zelph {

class Router;

inline constexpr std::string_view kNoTool = "NO_TOOL";
inline constexpr std::string_view kUnsupported = "UNSUPPORTED";

// The native branch alone: the tool model for the kind "tool" exactly, the
// plan model for any other kind, asked on the question's shape. The threshold
// is max(`consensus_confidence`, the model's recommended threshold or 0), or
// +inf when fewer than `min_known_words` of the shape's words are known to the
// model and the label is neither NO_TOOL nor UNSUPPORTED. None without a
// decisions section, without the model, or when fewer than two options are
// labels of it.
std::optional<Decision> decide_native(const std::vector<DecisionOption>& options, const Router& router,
                                      std::string_view kind, std::string_view question);

// The question name a kind is sent to the external engine under: "plan" ->
// "operation", "tool" -> "tool", "enum:P" -> "P", anything else itself.
std::string engine_question_name(std::string_view kind);

// Which option answers `question`, from the engine `decisions.engine` names.
// `instructions` is what the external engine is asked about the options; the
// native models ignore it and the descriptions. An external answer is held
// against `consensus_confidence` and reports the exchange's whole
// milliseconds times 1000. None when no decision can be taken (no decisions
// section, no model or engine, an empty option list, a failed exchange, no
// answer under the question's name, or `deadline`, on the Router's clock,
// passed before the external engine answered). Logs nothing. `router` must
// outlive the call.
boost::asio::awaitable<std::optional<Decision>> decide(std::vector<DecisionOption> options, const Router& router,
                                                      std::string kind, std::string question,
                                                      std::string instructions,
                                                      MonoTime deadline = MonoTime::max());

}  // namespace zelph
