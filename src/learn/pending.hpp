// Values parked in the Router under a tool-call id until that call's result
// arrives: an answer template, or the context needed to learn a route. Call
// ids are no secret (traces show them), so each value also names whom it was
// parked for, and only a follow-up of that owner takes it. A learned route's
// texts are held by reference (FrozenText, ContextRuns), never copied: a
// parked call costs its own few hundred bytes, whatever the route's texts
// weigh. Plain values; the Router's tables guard them.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_message.hpp"
#include "learn/context_runs.hpp"
#include "learn/template_agreement.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/shared_text.hpp"

namespace zelph {

// An answer template waiting for the tool result of one call: what its
// rendering reads, and no more. A copy shares the texts.
struct PendingTemplate {
  FrozenText template_text;
  // The awaited call's arguments as the call wrote them (JSON text), read
  // when the template is rendered: a parked text costs a few bytes where
  // the parsed document would cost a few allocations. Not JSON reads as null.
  std::string args;
  MonoTime created_at{};
  bool needs_analysis = false;  // the answer needs interpretation: never served from the template
  Digest128 owner{};            // parked_owner of the request it was parked for
  // Runs of the template's words that the request it is rendered for must
  // write in the same kinds of text (a learned template's; none for the
  // requester's own plan).
  ContextRuns context;
  // A learned route's other texts for this requester, in the order they are
  // tried when the request does not write the runs of the one before.
  std::vector<ServedTemplate> more{};
  // The learned route that served the call and whom it served it to (the
  // call's arguments are `args`); none for the requester's own plan. A
  // template held back for its runs leaves the model's answer to count as
  // one more turn for the route's templates.
  struct LearnedFrom {
    uint64_t route_key = 0;
    TurnIdentity identity{};
    // The route's texts not served to this requester (RouteMatch::
    // held_texts).
    std::vector<FrozenText> held{};
  };
  std::optional<LearnedFrom> learned_from{};
};

// A learnable tool call waiting for its result, with what learning needs.
struct PendingLearn {
  std::string question;  // the turn's last user text
  ToolCall call;
  std::optional<PendingTemplate> answer_plan;  // the template planned for this call in the same turn
  std::optional<std::vector<float>> vector;    // embedding of the question's shape
  MonoTime created_at{};
  uint64_t scope = 0;
  Digest128 owner{};  // parked_owner of the request that made the call
  // The arguments whose value the offered tool's schema lists: constants.
  std::vector<std::string> declared;
  // False when the call holds data of the request around its question: it
  // settles a tool label but teaches no route.
  bool learn_route = true;
  // turn_identity of the request: whom a planned template was written for.
  TurnIdentity identity{};
  // The planned template rid of the question's data, as a route keeps it
  // (none when it held data), with the runs of its words that the request
  // wrote outside its question; and those of the call's constants.
  std::optional<std::string> route_template;
  ContextRuns template_context;
  std::optional<ContextRuns> argument_context;
};

// A call a learned route served to a requester it has no template for,
// while some of its templates wait for agreement, or whose template was held
// back for the runs the requester does not write: the answer the requester
// then gets from a model counts as one more turn for the route's templates.
struct PendingObservation {
  uint64_t route_key = 0;
  std::string question;
  std::string arguments;  // the served call's, JSON text
  TurnIdentity identity{};  // turn_identity of the request it was served to
  MonoTime created_at{};
  Digest128 owner{};  // parked_owner of that request
  // The route's texts held back from that request (not served to it, or
  // not rendered for want of their runs): a model answer equal to one of
  // them rendered for this call is a turn for that text, whatever
  // derivation would make of the answer.
  std::vector<FrozenText> held;
};

// What a parked entry costs its table (router/runtime_tables.hpp), in two
// parts: the bytes it owns itself (its record and the texts and lists only
// it holds), and the texts and runs it shares with its route and other
// entries, each given to `share(identity, bytes)` so that the table charges
// one shared text once, however many entries hold it.
size_t parked_own_bytes(const PendingTemplate& e);
size_t parked_own_bytes(const PendingLearn& e);
size_t parked_own_bytes(const PendingObservation& e);

template <typename F>
void parked_shares(const ContextRuns& runs, F&& share) {
  if (runs.index() != nullptr) share(static_cast<const void*>(runs.index()), runs.bytes());
}
template <typename F>
void parked_shares(const FrozenText& text, F&& share) {
  if (text.identity() != nullptr) share(text.identity(), text.size());
}
template <typename F>
void parked_shares(const PendingTemplate& e, F&& share) {
  parked_shares(e.template_text, share);
  parked_shares(e.context, share);
  for (const ServedTemplate& t : e.more) {
    parked_shares(t.text, share);
    parked_shares(t.context, share);
  }
  if (e.learned_from) {
    for (const FrozenText& t : e.learned_from->held) parked_shares(t, share);
  }
}
template <typename F>
void parked_shares(const PendingLearn& e, F&& share) {
  if (e.answer_plan) parked_shares(*e.answer_plan, share);
  parked_shares(e.template_context, share);
  if (e.argument_context) parked_shares(*e.argument_context, share);
}
template <typename F>
void parked_shares(const PendingObservation& e, F&& share) {
  for (const FrozenText& t : e.held) parked_shares(t, share);
}

}  // namespace zelph
