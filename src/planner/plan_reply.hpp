// The two ends of an executor call: reading the planner model's reply into a
// plan, and turning the executor's rows or ready answer into the answer text.
// Pure; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "config/catalog.hpp"
#include "planner/plan.hpp"

namespace zelph {

// The plan in a reply: the JSON value between the first "{" and the last "}"
// (prose around it is ignored), either {"plan": {...}} or the bare plan
// object; "op" must be a string, "params" is taken as it is (an empty object
// when absent). None for anything else, including two separate values.
std::optional<Plan> parse_plan_reply(std::string_view reply);

// The longest answer rendered from an executor's reply, in bytes: as much
// as the gateway reads of any reply body.
inline constexpr size_t kMaxPlanAnswer = 64 * 1024 * 1024;

// The answer text for `op` run with `params` (the normalised parameters):
// the executor's own answer when it is not blank; else the operation's
// answer template (or a table of "rows", or the data as indented JSON) over
// the data with "params" and "args" set to `params`. None when the template
// has a placeholder the data does not fill, or when the answer would be
// longer than `max_bytes` (indented JSON grows with the nesting of the data:
// its size is checked before it is written). `outcome` is consumed (its data
// becomes the template's context without a copy); bulk work over a large
// reply, so a server calls it on the blocking pool.
std::optional<std::string> render_plan_answer(const PlanOperation& op, const boost::json::value& params,
                                              ExecutorOutcome outcome, size_t max_bytes = kMaxPlanAnswer);

}  // namespace zelph
