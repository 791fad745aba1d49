#include "execution/stage_chain.hpp"

#include <utility>

#include "decide/stages.hpp"
#include "execution/cascade.hpp"
#include "execution/clarify.hpp"
#include "execution/route.hpp"
#include "execution/answer_templates.hpp"
#include "execution/learning.hpp"
#include "native/select_prompts.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "router/rule_tool_call.hpp"
#include "util/work_estimate.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

RouteResult abstention_answer(const RouteExplanation& decision) {
  RouteResult r;
  r.answer = kAbstainAnswer;
  r.decision = decision;
  r.abstained = true;
  return r;
}

}  // namespace

asio::awaitable<Result<ChainFront>> run_front_stages(Router& router, const RouteRequest& original,
                                                     std::optional<RouteExplanation> analysed, ChainRoad road) {
  // The selection of prompts and the analysis read the question word by
  // word: a long one is read where the one estimate places it.
  WorkCounts question_work = count_text(request_question(original), true, kTextUnitsOnThread);
  question_work.texts = 1;
  const bool on_pool = runs_on_pool(WorkStep::ReadTexts, question_work);
  auto select = [&] {
    return select_prompts(router.prompt_set, router.config, router.route_memory.vocab(), router.skill_model, original);
  };
  Result<std::optional<RouteRequest>> selected = co_await run_placed(on_pool, select);
  if (!selected.ok()) co_return std::move(selected).error();
  ChainFront front;
  // Selection hands back a request only when it changed something.
  front.changed = std::move(selected).value();
  const RouteRequest& request = front.request(original);

  auto analyse = [&] { return analyze_request(router, request); };
  if (analysed && !front.changed) {
    front.decision = std::move(*analysed);
  } else {
    front.decision = co_await run_placed(on_pool, analyse);
  }
  const RouteExplanation& decision = front.decision;
  if (decision.abstain) {
    if (road == ChainRoad::Stream) co_return Error("policy abstained: weak retrieval");
    front.ready = abstention_answer(decision);
    co_return std::move(front);
  }
  // Only the clarifying question and the model calls after this chain need a
  // candidate model; the stages between them answer without one, so a
  // request without candidates (every model cooling down, say) is refused
  // only where a model is the one way left.
  if (road == ChainRoad::Complete && decision.clarify) {
    if (decision.candidates.empty()) co_return no_model_satisfies(router, decision);
    Result<RouteResult> asked = co_await ask_clarifying_question(router, request, decision);
    if (!asked.ok()) co_return std::move(asked).error();
    front.ready = std::move(asked).value();
    co_return std::move(front);
  }

  settle_tool_results(router, request);
  front.ready = rule_tool_call(router, request, decision);
  if (!front.ready) front.ready = answer_from_rule_template(router, request.messages, decision);
  if (!front.ready) front.ready = co_await answer_from_pending_template(router, request, decision);
  if (front.ready) co_return std::move(front);

  front.deadline = request_deadline(router, request.max_latency_ms);
  front.ready = co_await try_learned_route(front.deadline, router, request, decision);
  if (!front.ready) front.ready = co_await choose_tool(front.deadline, router, request, decision);
  if (front.ready) co_return std::move(front);

  front.cached = co_await try_cache(front.deadline, router, request, decision);
  front.ready = std::move(front.cached.hit);
  front.cached.hit.reset();
  co_return std::move(front);
}

}  // namespace zelph
