/*
 * Labels a question by asking a configured model either which skill it needs or which plan
 * operation answers it, and stores such labels. label_with_teacher chooses the model and timeout
 * for the task, builds the matching request, awaits the reply and reduces it to one name. An error
 * means the teacher could not be asked or gave no reply; an empty optional means a reply came but
 * held no usable label. Storing is a separate call, record_teacher_label, so the caller decides
 * what is kept.
 */
#include "commands/teacher_label.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

#include "api/chat_message.hpp"
#include "api/route_request.hpp"
#include "execution/model_call.hpp"
#include "native/select_prompts.hpp"
#include "planner/plan_reply.hpp"
#include "planner/planner_prompt.hpp"
#include "planner/validate_plan.hpp"
#include "providers/model_request.hpp"
#include "providers/provider.hpp"
#include "router/router.hpp"
#include "util/async.hpp"
#include "util/duration.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Longest skill summary in the skill teacher's prompt, in characters.
constexpr size_t kTeacherSummaryChars = 300;

// Byte length of the UTF-8 character that starts with `lead`.
size_t teacher_char_len(unsigned char lead) {
  // 0xC3 gives 2 and 0xE2 gives 3. A stray continuation byte (0x80 to 0xBF) counts as 2, so
  // malformed text still moves the caller forward.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// `text` split at Unicode white space, empty pieces dropped, joined with
// single blanks.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  size_t i = 0;
  while (i < text.size()) {
    const size_t w = white_space_len(text.substr(i));
    if (w > 0) {
      // Stays false until something has been written, so leading white space adds nothing; a blank
      // pending at the end is never written. "  a \n b " becomes "a b".
      pending_blank = !out.empty();
      i += w;
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    // Steps by whole characters, so white space is looked for only at character starts; a
    // character cut off at the end gives just the bytes that are left.
    const size_t n = std::min(teacher_char_len(static_cast<unsigned char>(text[i])), text.size() - i);
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

json::value json_schema_format(std::string_view name, json::value schema) {
  json::object inner;
  inner["name"] = name;
  inner["schema"] = std::move(schema);
  inner["strict"] = true;
  json::object format;
  format["type"] = "json_schema";
  format["json_schema"] = std::move(inner);
  return format;
}

// The empty catalog is static so that the returned reference stays valid after the call; otherwise
// it refers into `router`, which must outlive its use.
const PlanCatalog& catalog_or_empty(const Router& router) {
  static const PlanCatalog empty{};
  return router.plan_catalog ? *router.plan_catalog : empty;
}

}  // namespace

ModelRequest skill_teacher_request(const PromptSet& prompts, const std::vector<std::string>& skills,
                                   std::string question) {
  std::string system = "You route a user's question to the skill whose instructions are needed to answer it.\nSkills:";
  for (const std::string& skill : skills) {
    auto it = prompts.prompts.find(skill);
    // Collapsing keeps each skill on one line of the list, and cutting afterwards spends the limit
    // on words rather than on indentation. A skill without a prompt stays listed with an empty
    // summary.
    const std::string summary =
        it == prompts.prompts.end() ? std::string() : take_chars(collapse_white_space(it->second.text), kTeacherSummaryChars);
    system += "\n- " + skill + ": " + summary;
  }
  system += "\n- none: no skill applies.\nAnswer with exactly one skill name.";

  json::array names;
  for (const std::string& skill : skills) names.emplace_back(skill);
  // The allowed values must match the names listed in the prompt, "none" included, or the teacher
  // would be offered an answer the schema forbids.
  names.emplace_back("none");
  json::object skill_property;
  skill_property["type"] = "string";
  skill_property["enum"] = std::move(names);
  json::object properties;
  properties["skill"] = std::move(skill_property);
  json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = json::array{"skill"};
  schema["additionalProperties"] = false;

  ModelRequest request;
  request.stable_system = std::move(system);
  request.messages.push_back(ChatMessage::user(std::move(question)));
  // A reply cut off by this limit is incomplete JSON, which skill_label_from_reply turns into no
  // label.
  request.max_tokens = 60;
  request.response_format = json_schema_format("skill", std::move(schema));
  return request;
}

ModelRequest plan_teacher_request(const Router& router, std::string question) {
  // Prompt and schema are built from this one list, so they describe the same operations.
  const std::vector<PlanOperation>& operations = catalog_or_empty(router).operations;
  ModelRequest request;
  request.stable_system = build_planner_prompt(operations);
  request.messages.push_back(ChatMessage::user(std::move(question)));
  request.max_tokens = 400;
  request.response_format = json_schema_format("plan", build_plan_schema(operations));
  return request;
}

// Accepts an object whose "skill" is "none" or exactly one of `skills`; with skills "a" and "b", a
// reply naming "c" gives nullopt.
std::optional<std::string> skill_label_from_reply(std::string_view reply, const std::vector<std::string>& skills) {
  std::string_view text = trim_white_space(reply);
  while (text.starts_with("```json")) text.remove_prefix(7);
  while (text.starts_with("```")) text.remove_prefix(3);
  while (text.ends_with("```")) text.remove_suffix(3);
  Result<json::value> value = parse_json(text);
  if (!value.ok()) return std::nullopt;
  const json::object* obj = value->if_object();
  const json::value* skill = obj == nullptr ? nullptr : obj->if_contains("skill");
  if (skill == nullptr || !skill->is_string()) return std::nullopt;
  const std::string_view name(skill->get_string().data(), skill->get_string().size());
  // The request adds "none" beside the skills, so it is translated before the lookup below could
  // reject it.
  if (name == "none") return std::string(kNoSkill);
  if (std::find(skills.begin(), skills.end(), name) == skills.end()) return std::nullopt;
  return std::string(name);
}

// `router` is held by reference and must outlive the coroutine; the strings are copies in its
// frame.
asio::awaitable<Result<std::optional<std::string>>> label_with_teacher(const Router& router, std::string task,
                                                                       std::string teacher_model,
                                                                       std::string question) {
  using Outcome = Result<std::optional<std::string>>;
  // Every task other than "skill" is handled as plan labelling.
  const bool skill_task = task == "skill";
  std::vector<std::string> skills;
  const ModelConfig* model = nullptr;
  std::chrono::nanoseconds timeout = kSkillTeacherTimeout;
  if (skill_task) {
    skills = skill_options(router.prompt_set);
    if (skills.size() < 2) co_return Outcome(Error("skill labelling needs at least two skills that are not always-on"));
    model = find_model(router.config, teacher_model);
    if (model == nullptr) co_return Outcome(Error("unknown teacher model " + teacher_model));
  } else {
    if (!router.config.planner) co_return Outcome(Error("no planner configured"));
    // Plan labels come from the planner's own model; `teacher_model` is not used here.
    model = find_model(router.config, router.config.planner->model);
    if (model == nullptr) co_return Outcome(Error("planner model missing"));
    // The configured timeout can only lengthen the wait: a value below the minimum is raised to
    // it.
    timeout = duration_from_ms(std::max<uint64_t>(router.config.planner->timeout_ms, static_cast<uint64_t>(kPlanTeacherMinTimeout.count())));
  }
  std::shared_ptr<Provider> provider = provider_of(router, *model);
  if (!provider) co_return Outcome(provider_not_initialised(*model));

  const ModelRequest request = skill_task ? skill_teacher_request(router.prompt_set, skills, question)
                                          : plan_teacher_request(router, question);
  // Two layers of failure: an empty optional is the timeout, an error inside it comes from the
  // provider.
  std::optional<ProviderResult<Completion>> reply = co_await chat_with_timeout(*provider, *model, request, timeout);
  if (!reply) co_return Outcome(Error("teacher timed out"));
  if (!reply->ok()) co_return Outcome(reply->error().to_error());
  const std::string& text = reply->value().text;

  if (skill_task) co_return Outcome(skill_label_from_reply(text, skills));
  std::optional<Plan> plan = parse_plan_reply(text);
  if (!plan) co_return Outcome(std::optional<std::string>());
  // UNSUPPORTED is a label in its own right and returns before the catalog check.
  if (plan->op == "UNSUPPORTED") co_return Outcome(std::optional<std::string>(plan->op));
  // The parameters are checked too, although only the operation's name is returned: a known
  // operation with invalid parameters gives no label.
  if (!validate_plan(catalog_or_empty(router), plan->op, plan->params).ok()) {
    co_return Outcome(std::optional<std::string>());
  }
  co_return Outcome(std::optional<std::string>(plan->op));
}

asio::awaitable<Result<void>> record_teacher_label(std::shared_ptr<Router> router, std::string task,
                                                  std::string question, std::optional<std::string> cache_key,
                                                  std::string label, std::shared_ptr<StoreWriteTally> tally) {
  // Without a trace store this succeeds, writes nothing and leaves `tally` untouched.
  if (!router->trace_store) co_return Result<void>{};
  RouteRequest request;
  request.messages.push_back(ChatMessage::user(std::move(question)));
  std::string kind = "skill";
  if (task != "skill") {
    // A cache key puts the label row in the request's scope.
    request.cache_key = std::move(cache_key);
    kind = "plan";
  }
  // The lambda owns all it needs, including a share of the router, so the blocking write does not
  // depend on the caller's objects.
  auto record = [router, request = std::move(request), kind = std::move(kind), label = std::move(label),
                 tally = std::move(tally)] { return router->record_label_waiting(request, kind, label, tally); };
  co_return co_await run_blocking(record);
}

}  // namespace zelph
