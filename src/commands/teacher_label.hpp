// Teacher labelling for the label command: one routing decision asked of a
// teacher model for a question that has no label (the planner model over the
// catalog for the task plan, a chat model choosing among the skill prompts
// for the task skill), and the recording of that label as a training row.
// Work items run concurrently on the command's io_context, each on a strand
// of its own; they only read the Router.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace zelph {

class Router;
struct ModelRequest;
struct PromptSet;
class StoreWriteTally;

// How long a teacher may take: the skill teacher always 60 s, the plan
// teacher max(`planner.timeout_ms`, 5000) ms.
inline constexpr std::chrono::milliseconds kSkillTeacherTimeout{60'000};
inline constexpr std::chrono::milliseconds kPlanTeacherMinTimeout{5'000};

// The label the teacher gives `question`: for `task` "skill" a skill name or
// "NO_SKILL" (the teacher is the model named `teacher_model`), for any other
// task an operation of the catalog or "UNSUPPORTED" (the teacher is the
// planner model; its plan is checked against the catalog, never run). None
// when the reply holds no valid decision. Fails with "skill labelling needs
// at least two skills that are not always-on", "unknown teacher model {}",
// "no planner configured", "planner model missing", "provider {} not
// initialised", "teacher timed out" or the provider's error. Records
// nothing. `router` must outlive the call.
boost::asio::awaitable<Result<std::optional<std::string>>> label_with_teacher(const Router& router,
                                                                              std::string task,
                                                                              std::string teacher_model,
                                                                              std::string question);

// Records a teacher's label as a training row without dropping it (waits for
// room in the store's queue, on the blocking pool): for the task skill a
// bare question of kind "skill", for any other task the question with its
// cache key, of kind "plan". Fails with the store's reason when the row
// could not be queued; succeeds at once without a trace store. `tally`,
// when given, learns whether the row was committed.
boost::asio::awaitable<Result<void>> record_teacher_label(std::shared_ptr<Router> router, std::string task,
                                                         std::string question, std::optional<std::string> cache_key,
                                                         std::string label,
                                                         std::shared_ptr<StoreWriteTally> tally = nullptr);

// The teacher request of the skill path for `question` over `skills` (in
// their sorted order), and of the plan path over the Router's catalog.
ModelRequest skill_teacher_request(const PromptSet& prompts, const std::vector<std::string>& skills,
                                   std::string question);
ModelRequest plan_teacher_request(const Router& router, std::string question);

// The skill label in a teacher's reply: the reply trimmed, its fences
// removed ("```json" and then "```" from the start as often as they repeat,
// "```" from the end likewise), read as one JSON value whose "skill" is
// "none" (NO_SKILL) or one of `skills` exactly. None otherwise.
std::optional<std::string> skill_label_from_reply(std::string_view reply, const std::vector<std::string>& skills);

}  // namespace zelph
