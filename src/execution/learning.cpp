#include "execution/learning.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "execution/answer_templates.hpp"
#include "learn/answer_template.hpp"
#include "learn/context_runs.hpp"
#include "learn/dictionary_letters.hpp"
#include "learn/observed_turn.hpp"
#include "learn/pending.hpp"
#include "learn/question_data.hpp"
#include "learn/route_bounds.hpp"
#include "learn/route_memory.hpp"
#include "learn/shapes.hpp"
#include "learn/template_derivation.hpp"
#include "learn/text_fold.hpp"
#include "learn/trace_support.hpp"
#include "router/cache_ops.hpp"
#include "router/router.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

namespace asio = boost::asio;

// Parked calls wait at most an hour, however long routes live.
constexpr uint64_t kMaxParkedSecs = 3600;

bool tool_decisions_on(const Router& router) { return router.config.decisions && router.config.decisions->tools; }

// Counts the outcome of a call a learned route served. The served-calls map
// stays locked while the route memory counts, so the two are always taken in
// that order.
// Only the client the call was served to counts its outcome: call ids are
// published in traces, and error results posted by anyone else must not
// quarantine a route that others are answered by.
void count_served_outcome(Router& router, const std::string& call_id, const std::string& result,
                          const Digest128& owner) {
  router.served_route_calls.with([&](StringMap<ServedRouteCall>& served) {
    auto it = served.find(call_id);
    if (it == served.end() || it->second.owner != owner) return;
    const uint64_t key = it->second.route_key;
    served.erase(it);
    const bool success = !tool_result_is_error(result);
    auto shape = router.route_memory.record_outcome(key, success, router.config.heal.quarantine_after_failures);
    if (!shape) return;
    log::warn(kTargetRouter, "learned route quarantined after error results", {{"shape", *shape}});
    if (router.trace_store) router.trace_store->heal("quarantine", *shape, "served calls returned error results");
  });
}

// The template a route learned from `question` keeps: the question's own
// slot values in it (the name, the code, the number of the person who
// asked) become their argument's placeholder, or, where no argument holds
// them, the route is learned without a template. Otherwise every later
// question of the same shape would be answered with the first asker's data.
// What is left must then hold nothing that no agreement may share
// (`template_keeps_no_data`), or the route is learned without it. Whom it
// is served to is the route memory's to decide, by agreement.
std::optional<std::string> template_for_route(const Router& router, std::string answer_template,
                                              std::string_view question, std::string_view arguments) {
  std::optional<std::string> clean =
      without_question_data(answer_template, question, router.route_memory.vocab(), arguments);
  if (clean && !template_keeps_no_data(router.route_memory.vocab(), *clean)) clean.reset();
  if (!clean) log::info(kTargetRouter, "answer template rejected: it still contains literal data");
  return clean;
}

// Why the memory learned no route from a turn it declined: no slot of the
// question feeds an argument (a call of constants only), an argument holds
// data the question does not (those named in `declared` hold constants of
// the tool's schema), or the route would be over the route bounds.
std::string why_no_route(const Router& router, std::string_view question, std::string_view tool,
                         std::string_view arguments, const std::vector<std::string>& declared = {},
                         const std::optional<ContextRuns>& context = std::nullopt) {
  auto args = parse_json(arguments);
  if (!args.ok()) return "arguments are not JSON";
  const std::vector<SlotSpan> spans = scan_slots(question, router.route_memory.vocab());
  const SlotBinding binding = bind_slots(spans, collect_argument_leaves(*args));
  if (binding.slot_spans.empty()) {
    return "no slot of the question (date, code, number, quoted text, capitalised name, vocab entry) fills an "
           "argument";
  }
  if (auto why = unreachable_route(spans, binding.slot_spans)) return "no look-up would reach the route: " + *why;
  const WordSet context_words = context ? words_of_runs(*context) : WordSet{};
  if (auto name = argument_data_outside_question(*args, spans, question_data(question, spans), declared,
                                                 context ? &context_words : nullptr)) {
    return "argument " + quote_input(*name, "'", "'") + " holds data that the question does not";
  }
  std::vector<SlotSpan> route_spans;
  for (size_t i : binding.slot_spans) route_spans.push_back(spans[i]);
  // The arguments as written, near the size of their template.
  if (auto why = route_texts_over_bounds(shape_of(question, route_spans), tool, arguments, route_spans.size())) {
    return "the route would be over the route bounds: " + *why;
  }
  return "the route would be over the route bounds";
}

// The arguments of `call` whose value the schema of the offered tool of its
// name lists for them; none when no tool of that name is offered.
std::vector<std::string> declared_in_schema(const RouteRequest& request, const ToolCall& call) {
  auto found = std::find_if(request.tools.begin(), request.tools.end(),
                            [&](const ToolSpec& t) { return t.name == call.name; });
  if (found == request.tools.end()) return {};
  auto args = parse_json(call.arguments);
  if (!args.ok()) return {};
  return declared_constant_arguments(found->parameters, *args);
}

// The context runs of a template's words in `texts`; none when they are
// over the bounds a route keeps (the template is then not kept).
std::optional<ContextRuns> template_context_of(std::string_view tmpl, const RequestTexts& texts) {
  if (!texts.complete()) return std::nullopt;
  ContextRuns runs = find_context_runs(template_literal_pieces(tmpl), texts);
  if (!context_runs_within_bounds(runs, tmpl.size())) return std::nullopt;
  return runs;
}

size_t count_tool_calls(const RouteRequest& request) {
  size_t n = 0;
  for (const ChatMessage& m : request.messages) n += m.tool_calls.size();
  return n;
}

size_t count_tool_results(const RouteRequest& request) {
  return static_cast<size_t>(std::count_if(request.messages.begin(), request.messages.end(),
                                           [](const ChatMessage& m) { return m.tool_call_id.has_value(); }));
}

}  // namespace

void settle_tool_results(Router& router, const RouteRequest& request) {
  const LearnedRoutes& lr = router.config.routing.learned_routes;
  const bool decisions = tool_decisions_on(router);
  if (!lr.enabled && !decisions) return;
  if (request.messages.empty() || !request.messages.back().tool_call_id) return;
  const std::string& call_id = *request.messages.back().tool_call_id;
  const std::string& result = request.messages.back().content;

  const Digest128 owner = parked_owner(request);
  count_served_outcome(router, call_id, result, owner);

  std::optional<PendingLearn> parked = router.pending_learn.with([&](ParkedMap<PendingLearn>& map) {
    return map.extract_if(call_id, [&](const PendingLearn& e) { return e.owner == owner; });
  });
  if (!parked) return;

  const bool error = tool_result_is_error(result);
  if (!error && decisions) {
    // The label's request has the settled request's scope around the parked
    // question.
    RouteRequest labelled;
    labelled.messages.push_back(ChatMessage::user(parked->question));
    labelled.prompt = request.prompt;
    labelled.cache_key = request.cache_key;
    labelled.tags = request.tags;
    labelled.tools = request.tools;
    router.record_label_trace(labelled, "tool", parked->call.name);
  }
  if (error) {
    log::info(kTargetRouter, "tool result was an error; shape not learned", {{"tool", parked->call.name}});
    return;
  }
  // A call refused when it was made was logged then.
  if (!lr.enabled || !parked->learn_route) return;
  if (const size_t calls = count_tool_calls(request), results = count_tool_results(request);
      calls != 1 || results != 1) {
    log::info(kTargetRouter, "not learnable",
              {{"tool", parked->call.name},
               {"why", fmt::format("the conversation holds {} tool calls and {} results; only one call and its "
                                   "result are learned",
                                   calls, results)}});
    return;
  }

  // The template was judged, and its runs found, when the call was made.
  std::optional<std::string> answer_template = std::move(parked->route_template);
  const bool needs_analysis = answer_template && parked->answer_plan && parked->answer_plan->needs_analysis;
  const TemplateObservation seen{
      parked->identity.who,
      question_values_digest(router.identity_key, parked->question, router.route_memory.vocab()),
      parked->identity.text};
  LearnContext context{parked->argument_context, std::move(parked->template_context)};
  auto shape = router.route_memory.learn(parked->scope, parked->question, parked->call.name, parked->call.arguments,
                                         std::move(answer_template), needs_analysis, std::move(parked->vector),
                                         parked->declared, seen, std::move(context));
  if (shape) {
    log::info(kTargetRouter, "learned route from a clean turn", {{"shape", *shape}, {"tool", parked->call.name}});
  } else {
    log::info(kTargetRouter, "not learnable",
              {{"tool", parked->call.name},
               {"why", why_no_route(router, parked->question, parked->call.name, parked->call.arguments,
                                    parked->declared, parked->argument_context)}});
  }
}

asio::awaitable<void> register_learnable_call(MonoTime deadline, Router& router, const RouteRequest& request,
                                              const std::vector<ToolCall>& calls) {
  const LearnedRoutes& lr = router.config.routing.learned_routes;
  if (calls.empty() || (!lr.enabled && !tool_decisions_on(router))) co_return;
  // A call that teaches no route says why, once, while routes are learned.
  auto not_learnable = [&](std::string why) {
    if (lr.enabled) log::info(kTargetRouter, "not learnable", {{"tool", calls.front().name}, {"why", std::move(why)}});
  };
  if (calls.size() != 1) {
    not_learnable(fmt::format("the answer makes {} tool calls; only an answer of one call is learned", calls.size()));
    co_return;
  }
  if (request.cache == CacheMode::Bypass) {
    not_learnable("the request bypasses the cache");
    co_return;
  }
  if (request.tools.empty()) {
    not_learnable("the request offers no tools");
    co_return;
  }
  // Only the first call of a conversation is learned.
  const bool later = std::any_of(request.messages.begin(), request.messages.end(),
                                 [](const ChatMessage& m) { return !m.tool_calls.empty() || m.tool_call_id; });
  if (later) {
    not_learnable("the conversation already holds a tool call; only its first call is learned");
    co_return;
  }
  const ToolCall& call = calls.front();
  if (!lr.allow_tools.empty() && !contains_text(lr.allow_tools, call.name)) {
    not_learnable("the tool is not in allow_tools");
    co_return;
  }
  if (auto why = check_learnable_arguments(call.arguments, lr.deny_arg_names, lr.max_arg_len)) {
    log::info(kTargetRouter, "not learnable", {{"tool", call.name}, {"why", *why}});
    co_return;
  }

  const Digest128 owner = parked_owner(request);
  std::optional<PendingTemplate> plan =
      router.pending_templates.with([&](ParkedMap<PendingTemplate>& map) -> std::optional<PendingTemplate> {
        const PendingTemplate* found = map.find(call.id);
        if (found == nullptr || found->owner != owner) return std::nullopt;
        return *found;
      });

  PendingLearn entry;
  entry.owner = owner;
  // The question is kept with the entry: a long one is copied, and its
  // shape read, where the one estimate places reading it (a copy of
  // megabytes costs a network thread its pages as well as its bytes).
  const ChatMessage* asked = last_user_question(request.messages);
  const std::string_view asked_text = asked != nullptr ? std::string_view(asked->content) : std::string_view();
  WorkCounts question_work = count_text(asked_text, true, kTextUnitsOnThread);
  question_work.texts = 1;
  const bool question_on_pool = runs_on_pool(WorkStep::ReadTexts, question_work);
  auto copy_question = [&] { entry.question = std::string(asked_text); };
  co_await run_placed(question_on_pool, copy_question);
  entry.call = call;
  entry.answer_plan = std::move(plan);
  if (entry.answer_plan && lr.enabled && !template_within_bounds(entry.answer_plan->template_text)) {
    // Judged before anything reads it.
    log::info(kTargetRouter, "answer template rejected: it is too large");
    entry.answer_plan.reset();
  }
  entry.declared = declared_in_schema(request, call);
  // Only a learned route keeps the plan and the call beyond this turn.
  if (lr.enabled) {
    // What the call's constants and a planned template copy from the
    // request's texts outside its question (the customer of the system
    // message, the user) is replayed only to requesters whose own texts
    // write it: found now, from the request. The template is rid of the
    // question's data first. A large request is read on the blocking pool.
    struct Found {
      std::optional<ContextRuns> arguments;
      std::optional<std::string> route_template;
      ContextRuns template_context;
      TurnIdentity identity;
    };
    const std::optional<PendingTemplate>& plan_in = entry.answer_plan;
    const std::string& question = entry.question;
    const std::vector<std::string>& vocab = router.route_memory.vocab();
    auto find = [&] {
      Found found;
      if (plan_in) found.route_template = template_for_route(router, plan_in->template_text, question, call.arguments);
      // Only what the call and the template write is looked for.
      DictionaryLetters wanted;
      add_json_letters(wanted, call.arguments);
      if (found.route_template) wanted.add_from(fold_text(*found.route_template));
      const RequestTexts texts = RequestTexts::of_request(request, &wanted);
      found.arguments = argument_context_runs(texts, question, vocab, call.arguments);
      if (plan_in) {
        if (found.route_template) {
          std::optional<ContextRuns> runs = template_context_of(*found.route_template, texts);
          if (runs) {
            found.template_context = std::move(*runs);
          } else {
            log::info(kTargetRouter, "answer template rejected: it copies too much of its request's texts");
            found.route_template.reset();
          }
        }
        found.identity = request_identity(router, request);
      }
      return found;
    };
    uint64_t work = call.arguments.size() + RequestProfile::of(request).read_work();
    if (entry.answer_plan) work += entry.answer_plan->template_text.size();
    Found found = co_await run_placed(text_read_on_pool(work), find);
    if (found.arguments && !context_runs_within_bounds(*found.arguments, call.arguments.size())) {
      log::info(kTargetRouter, "not learnable",
                {{"tool", call.name}, {"why", "the arguments copy too much of the request's texts"}});
      if (!tool_decisions_on(router)) co_return;
      entry.learn_route = false;
    }
    entry.argument_context = std::move(found.arguments);
    entry.route_template = std::move(found.route_template);
    entry.template_context = std::move(found.template_context);
    // Whom the planned template is served to, by the identity it was
    // planned for, within what its runs allow.
    entry.identity = found.identity;
  }
  entry.scope = request_scope(request);
  if (router.config.cache.semantic) {
    auto shape_it = [&] { return shape_of(entry.question, scan_slots(entry.question, router.route_memory.vocab())); };
    const std::string shape = co_await run_placed(question_on_pool, shape_it);
    std::optional<std::vector<float>> vector = co_await embed_for_cache(router, shape, deadline);
    entry.vector = std::move(vector);
  }

  const MonoTime now = router.health().clock().now();
  entry.created_at = now;
  const uint64_t limit = std::clamp<uint64_t>(lr.ttl_secs, 1, kMaxParkedSecs);
  router.pending_learn.with([&](ParkedMap<PendingLearn>& map) {
    map.expire(now, limit);
    map.insert_or_assign(call.id, std::move(entry));
  });
}

std::optional<std::string> learn_from_observed_turn(Router& router, ObservedTurn turn, std::string* why_skipped) {
  auto skip = [why_skipped](std::string why) -> std::optional<std::string> {
    if (why_skipped != nullptr) *why_skipped = std::move(why);
    return std::nullopt;
  };
  const LearnedRoutes& lr = router.config.routing.learned_routes;
  if (!lr.enabled) return skip("learned routes are off");
  if (!lr.allow_tools.empty() && !contains_text(lr.allow_tools, turn.tool)) {
    return skip("tool " + quote_input(turn.tool, "'", "'") + " is not in allow_tools");
  }
  if (auto why = check_learnable_arguments(turn.arguments, lr.deny_arg_names, lr.max_arg_len)) return skip(*why);
  if (turn.tool_result && tool_result_is_error(*turn.tool_result)) return skip("the tool result is an error");

  // The scope of a live request with the same prompt, cache key, tags and
  // tools; a request holds its tags sorted and without duplicates.
  RouteRequest scoped;
  scoped.prompt = turn.prompt;
  scoped.cache_key = turn.cache_key;
  scoped.tags = turn.tags;
  std::sort(scoped.tags.begin(), scoped.tags.end());
  scoped.tags.erase(std::unique(scoped.tags.begin(), scoped.tags.end()), scoped.tags.end());
  for (const std::string& name : turn.tool_names) scoped.tools.push_back(ToolSpec{name, "", nullptr});
  const uint64_t scope = request_scope(scoped);

  // A template the turn gives is the operator's, served to every requester
  // at once; one derived from its answer is one turn's, under the one
  // identity of all taught turns, and waits for agreement.
  std::optional<std::string> answer_template = std::move(turn.answer_template);
  std::optional<TemplateObservation> observed;
  if (!answer_template && turn.tool_result && turn.answer) {
    answer_template = derive_answer_template(*turn.answer, *turn.tool_result, turn.arguments);
    observed = TemplateObservation{
        kTaughtIdentity, question_values_digest(router.identity_key, turn.question, router.route_memory.vocab())};
  }
  if (answer_template && !template_within_bounds(*answer_template)) {
    log::info(kTargetRouter, "answer template rejected: it is too large");
    answer_template.reset();
  }
  if (answer_template) {
    answer_template = template_for_route(router, std::move(*answer_template), turn.question, turn.arguments);
  }
  // A taught turn is the operator's: its call's constants are no one's, and
  // a derived template's words are judged against its question and its
  // tool result, its one text.
  LearnContext context{ContextRuns{}, {}};
  if (answer_template && observed) {
    RequestTexts texts;
    texts.set_question(turn.question);
    if (turn.tool_result) texts.add_json(TextKind::History, *turn.tool_result);
    std::optional<ContextRuns> runs = template_context_of(*answer_template, texts);
    if (runs) {
      context.answer_template = std::move(*runs);
    } else {
      log::info(kTargetRouter, "answer template rejected: it copies too much of its tool result");
      answer_template.reset();
    }
  }
  std::optional<std::string> shape =
      router.route_memory.learn(scope, turn.question, turn.tool, turn.arguments, std::move(answer_template),
                                turn.needs_analysis, std::nullopt, {}, observed, std::move(context));
  if (!shape) return skip(why_no_route(router, turn.question, turn.tool, turn.arguments));
  return shape;
}

TurnIdentity request_identity(const Router& router, const RouteRequest& request) {
  return router.identity_cache.identity(request);
}

asio::awaitable<TurnIdentity> await_request_identity(const Router& router, const RouteRequest& request,
                                                  const RequestProfile& profile) {
  // What turn_identity reads, counted from the sizes alone (the system
  // texts' bound those of its system messages), with each text.
  WorkCounts counts{.bytes = profile.bytes[static_cast<size_t>(TextKind::User)] +
                             profile.bytes[static_cast<size_t>(TextKind::System)],
                    .texts = profile.texts[static_cast<size_t>(TextKind::System)]};
  for (const ToolSpec& tool : request.tools) {
    counts.bytes += tool.name.size() + tool.description.size();
    ++counts.texts;
  }
  // A client's texts are most often those of its requests before: found
  // again by a hash and a compare, where the request is, when that is cheap.
  if (!runs_on_pool(WorkStep::HashBytes, counts)) {
    if (std::optional<TurnIdentity> held = router.identity_cache.held(request)) co_return *held;
  }
  auto read = [&] { return request_identity(router, request); };
  co_return co_await run_placed(runs_on_pool(WorkStep::ReadTexts, counts), read);
}

void park_route_observation(Router& router, const RouteRequest& request, const std::string& call_id,
                            uint64_t route_key, const std::string& arguments, const TurnIdentity& identity,
                            std::string_view question, std::vector<FrozenText> held) {
  PendingObservation entry;
  entry.held = std::move(held);
  entry.route_key = route_key;
  entry.question = std::string(question);
  entry.arguments = arguments;
  entry.identity = identity;
  entry.owner = parked_owner(request);
  entry.created_at = router.health().clock().now();
  const uint64_t limit = std::clamp<uint64_t>(router.config.routing.learned_routes.ttl_secs, 1, kMaxParkedSecs);
  router.pending_observations.with([&](ParkedMap<PendingObservation>& map) {
    map.expire(entry.created_at, limit);
    map.insert_or_assign(call_id, std::move(entry));
  });
}

bool route_answer_awaited(Router& router, const RouteRequest& request) {
  if (request.messages.empty() || !request.messages.back().tool_call_id) return false;
  const std::string& call_id = *request.messages.back().tool_call_id;
  const Digest128 owner = parked_owner(request);
  return router.pending_observations.with([&](ParkedMap<PendingObservation>& map) {
    const PendingObservation* found = map.find(call_id);
    return found != nullptr && found->owner == owner;
  });
}

asio::awaitable<void> observe_route_answer(Router& router, const RouteRequest& request, std::string_view answer) {
  if (request.messages.empty() || !request.messages.back().tool_call_id) co_return;
  const std::string& call_id = *request.messages.back().tool_call_id;
  const Digest128 owner = parked_owner(request);
  std::optional<PendingObservation> parked = router.pending_observations.with(
      [&](ParkedMap<PendingObservation>& map) {
        return map.extract_if(call_id, [&](const PendingObservation& e) { return e.owner == owner; });
      });
  if (!parked || answer.empty() || answer.size() > kMaxTemplateBytes) co_return;
  const std::string& tool_result = request.messages.back().content;
  if (tool_result_is_error(tool_result)) co_return;
  // Derived as from a taught answer, and judged as a planned one; its runs
  // are those of the request that brought the result.
  struct Derived {
    std::string text;
    ContextRuns context;
  };
  auto derive = [&]() -> std::optional<Derived> {
    // A held text that renders to the answer is the text the model wrote,
    // whatever derivation would make of it (a one-digit value stays text).
    for (const FrozenText& held : parked->held) {
      std::optional<std::string> rendered = render_for_call(router, held, tool_result, parked->arguments);
      if (!rendered || trim_white_space(*rendered) != trim_white_space(answer)) continue;
      DictionaryLetters wanted;
      wanted.add_from(fold_text(held));
      std::optional<ContextRuns> runs = template_context_of(held, RequestTexts::of_request(request, &wanted));
      if (!runs) return std::nullopt;
      return Derived{held, std::move(*runs)};
    }
    std::optional<std::string> derived = derive_answer_template(answer, tool_result, parked->arguments);
    if (!derived || !template_within_bounds(*derived)) return std::nullopt;
    std::optional<std::string> clean =
        without_question_data(*derived, parked->question, router.route_memory.vocab(), parked->arguments);
    if (!clean || !template_keeps_no_data(router.route_memory.vocab(), *clean)) return std::nullopt;
    std::optional<ContextRuns> runs = template_context_of(*clean, RequestTexts::of_request(request));
    if (!runs) return std::nullopt;
    return Derived{std::move(*clean), std::move(*runs)};
  };
  uint64_t work = answer.size() + RequestProfile::of(request).read_work();
  for (const FrozenText& held : parked->held) work += held.size();
  std::optional<Derived> derived = co_await run_placed(text_read_on_pool(work), derive);
  if (!derived) co_return;
  const TemplateObservation seen{
      parked->identity.who,
      question_values_digest(router.identity_key, parked->question, router.route_memory.vocab()),
      parked->identity.text};
  router.route_memory.observe_route_template(parked->route_key, std::move(derived->text), false, seen,
                                             std::move(derived->context));
}

asio::awaitable<void> observe_route_answer(Router& router, const RouteRequest& request, const RouteResult& result) {
  // An answer that makes calls gives no template.
  const std::string_view answer = result.tool_calls.empty() ? result.answer.view() : std::string_view();
  co_await observe_route_answer(router, request, answer);
}

std::optional<std::string> learned_routes_kept_nowhere(const Router& router) {
  if (router.config.routing.learned_routes.persist_path || router.trace_store) return std::nullopt;
  if (router.trace_store_error) {
    return "the trace store is unavailable (" + router.trace_store_error->chain_text() +
           ") and routing.learned_routes.persist_path is not set: the routes are kept in memory only";
  }
  return std::string(
      "neither routing.learned_routes.persist_path nor a trace store is configured: the routes are kept in "
      "memory only");
}

}  // namespace zelph
