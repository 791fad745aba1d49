#include "api/explanation_json.hpp"

#include <boost/json.hpp>
#include <cmath>

namespace zelph {

namespace {

boost::json::string_view sv(std::string_view s) { return boost::json::string_view(s.data(), s.size()); }

boost::json::array string_array(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& s : items) a.emplace_back(sv(s));
  return a;
}

boost::json::array candidate_array(const std::vector<Candidate>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const auto& c : items) a.push_back(to_json(c));
  return a;
}

boost::json::value opt_string(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(sv(*s));
}

}  // namespace

boost::json::value json_f64(double x) {
  if (!std::isfinite(x)) return nullptr;
  return x;
}

boost::json::value json_opt_f64(const std::optional<double>& x) {
  if (!x) return nullptr;
  return json_f64(*x);
}

boost::json::value confidence_to_json(const ConfidenceReport& c) {
  boost::json::object o;
  o["score"] = json_f64(c.score);
  o["grounding"] = json_f64(c.grounding);
  o["hedged"] = c.hedged;
  o["cited"] = c.cited;
  o["ambiguous"] = c.ambiguous;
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
  boost::json::object sig;
  sig["intent"] = sv(intent_text(s.intent));
  sig["phase"] = sv(phase_json_name(s.phase));
  sig["intent_source"] = sv(intent_source_text(s.intent_source));
  sig["matched_rule"] = opt_string(s.matched_rule);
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

}  // namespace zelph
