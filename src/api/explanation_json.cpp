/*
 * Turns routing decisions, confidence reports, cache information and attempt lists into JSON in
 * two parallel ways. One set of functions builds boost::json values, the other streams the same
 * keys and values into a JsonTextWriter without building a tree. Both take enum texts from the
 * same functions, such as tier_name. Key order follows the assignments in one set and the calls in
 * the other, so a field added, renamed or moved in one needs the same change in the other for the
 * texts to stay equal.
 */
#include "api/explanation_json.hpp"

#include <boost/json.hpp>

namespace zelph {

namespace {

// Bridges the standard view to the Boost one without copying. The characters stay with their owner
// until a JSON value is made from the view, which copies them, so the finished value may outlive
// the record.
boost::json::string_view sv(std::string_view s) { return boost::json::string_view(s.data(), s.size()); }

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(sv(s));
  return a;
}

// Relies on the Candidate overload of to_json below, so accepted and rejected entries share one
// shape and keep their list order. An empty list gives [] and not null.
boost::json::array candidate_array(const std::vector<Candidate>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& c : items) a.push_back(to_json(c));
  return a;
}

}  // namespace

boost::json::value confidence_to_json(const ConfidenceReport& c) {
  boost::json::object o;
  o["score"] = json_f64(c.score);
  o["grounding"] = json_f64(c.grounding);
  o["hedged"] = c.hedged;
  o["cited"] = c.cited;
  o["ambiguous"] = c.ambiguous;
  // An absent verdict leaves the key out, unlike similarity or matched_rule, whose keys stay and
  // hold null.
  if (c.verifier) o["verifier"] = *c.verifier;
  return o;
}

boost::json::value cache_info_to_json(const std::optional<CacheInfo>& c) {
  if (!c) return nullptr;
  boost::json::object o;
  o["hit"] = c->hit;
  o["kind"] = sv(c->kind);
  o["similarity"] = json_opt_f64(c->similarity);
  o["age_secs"] = c->age_secs;
  return o;
}

boost::json::value to_json(const Candidate& c) {
  boost::json::object o;
  o["name"] = sv(c.name);
  o["tier"] = sv(tier_name(c.tier));
  o["estimated_cost_usd"] = json_f64(c.estimated_cost_usd);
  o["reason"] = sv(c.reason);
  return o;
}

boost::json::value to_json(const RouteExplanation& e) {
  const RouteSignals& s = e.signals;
  // Filled apart from the outer object and attached after rejected: boost::json keeps keys in
  // insertion order, so creating the key here would put it ahead of target_tier.
  boost::json::object sig;
  sig["intent"] = sv(intent_text(s.intent));
  sig["phase"] = sv(phase_json_name(s.phase));
  sig["intent_source"] = sv(intent_source_text(s.intent_source));
  sig["matched_rule"] = json_opt_string(s.matched_rule);
  sig["query_tokens"] = s.query_tokens;
  sig["context_tokens"] = s.context_tokens;
  sig["history_tokens"] = s.history_tokens;
  sig["total_input_tokens"] = s.total_input_tokens;
  sig["n_chunks"] = s.n_chunks;
  sig["top_score"] = json_opt_f64(s.top_score);
  sig["weak_retrieval"] = s.weak_retrieval;
  sig["has_code"] = s.has_code;
  sig["required_tags"] = string_array(s.required_tags);
  sig["ambiguous"] = s.ambiguous;

  boost::json::object o;
  o["target_tier"] = sv(tier_name(e.target_tier));
  o["candidates"] = candidate_array(e.candidates);
  o["rejected"] = candidate_array(e.rejected);
  // Moving hands the finished object over instead of copying it; nothing may be added to sig after
  // this.
  o["signals"] = std::move(sig);
  o["reasons"] = string_array(e.reasons);
  o["abstain"] = e.abstain;
  o["clarify"] = e.clarify;
  return o;
}

boost::json::value attempts_to_json(const std::vector<Attempt>& attempts) {
  boost::json::array a;
  a.reserve(attempts.size());
  for (const auto& at : attempts) {
    boost::json::object usage;
    usage["input_tokens"] = at.usage.input_tokens;
    usage["output_tokens"] = at.usage.output_tokens;
    usage["cost_usd"] = json_f64(at.usage.cost_usd);
    boost::json::object o;
    o["model"] = sv(at.model);
    o["outcome"] = sv(attempt_outcome_name(at.outcome));
    o["detail"] = sv(at.detail);
    o["latency_ms"] = at.latency_ms;
    o["usage"] = std::move(usage);
    a.push_back(std::move(o));
  }
  return a;
}

namespace {

void expl_write_strings(JsonTextWriter& w, const std::vector<std::string>& items) {
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
}

// Streaming twin of candidate_array. A text goes out with its key in one member call, while a
// number needs key and then its value, in that order. No separators are written here; they are
// left to the writer.
void expl_write_candidates(JsonTextWriter& w, const std::vector<Candidate>& items) {
  w.begin_array();
  for (const auto& c : items) {
    w.begin_object();
    w.member("name", c.name);
    w.member("tier", tier_name(c.tier));
    w.key("estimated_cost_usd");
    w.number(c.estimated_cost_usd);
    w.member("reason", c.reason);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

void write_confidence_json(JsonTextWriter& w, const ConfidenceReport& c) {
  w.begin_object();
  w.key("score");
  w.number(c.score);
  w.key("grounding");
  w.number(c.grounding);
  w.key("hedged");
  w.boolean(c.hedged);
  w.key("cited");
  w.boolean(c.cited);
  w.key("ambiguous");
  w.boolean(c.ambiguous);
  // The key is written only inside this branch, because a key with no value after it would not be
  // valid JSON.
  if (c.verifier) {
    w.key("verifier");
    w.value(*c.verifier);
  }
  w.end_object();
}

void write_cache_info_json(JsonTextWriter& w, const std::optional<CacheInfo>& c) {
  // null is a complete value, so a key the caller has just written still gets its value on this
  // path.
  if (!c) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("hit");
  w.boolean(c->hit);
  w.member("kind", c->kind);
  w.key("similarity");
  w.opt_number(c->similarity);
  w.key("age_secs");
  w.unsigned_integer(c->age_secs);
  w.end_object();
}

void write_explanation_json(JsonTextWriter& w, const RouteExplanation& e) {
  const RouteSignals& s = e.signals;
  w.begin_object();
  w.member("target_tier", tier_name(e.target_tier));
  w.key("candidates");
  expl_write_candidates(w, e.candidates);
  w.key("rejected");
  expl_write_candidates(w, e.rejected);
  // Written text cannot be reordered, so the nested object is written in place, between rejected
  // and reasons, instead of being prepared first as in to_json.
  w.key("signals");
  w.begin_object();
  w.member("intent", intent_text(s.intent));
  w.member("phase", phase_json_name(s.phase));
  w.member("intent_source", intent_source_text(s.intent_source));
  w.key("matched_rule");
  w.opt_string(s.matched_rule);
  w.key("query_tokens");
  w.unsigned_integer(s.query_tokens);
  w.key("context_tokens");
  w.unsigned_integer(s.context_tokens);
  w.key("history_tokens");
  w.unsigned_integer(s.history_tokens);
  w.key("total_input_tokens");
  w.unsigned_integer(s.total_input_tokens);
  w.key("n_chunks");
  w.unsigned_integer(s.n_chunks);
  w.key("top_score");
  w.opt_number(s.top_score);
  w.key("weak_retrieval");
  w.boolean(s.weak_retrieval);
  w.key("has_code");
  w.boolean(s.has_code);
  w.key("required_tags");
  expl_write_strings(w, s.required_tags);
  w.key("ambiguous");
  w.boolean(s.ambiguous);
  w.end_object();
  w.key("reasons");
  expl_write_strings(w, e.reasons);
  w.key("abstain");
  w.boolean(e.abstain);
  w.key("clarify");
  w.boolean(e.clarify);
  w.end_object();
}

void write_attempts_json(JsonTextWriter& w, const std::vector<Attempt>& attempts) {
  w.begin_array();
  for (const auto& at : attempts) {
    w.begin_object();
    w.member("model", at.model);
    w.member("outcome", attempt_outcome_name(at.outcome));
    w.member("detail", at.detail);
    w.key("latency_ms");
    w.unsigned_integer(at.latency_ms);
    w.key("usage");
    w.begin_object();
    w.key("input_tokens");
    w.unsigned_integer(at.usage.input_tokens);
    w.key("output_tokens");
    w.unsigned_integer(at.usage.output_tokens);
    w.key("cost_usd");
    w.number(at.usage.cost_usd);
    // The first end closes usage, the second the attempt itself; usage has to stay the last key to
    // match attempts_to_json.
    w.end_object();
    w.end_object();
  }
  w.end_array();
}

}  // namespace zelph
