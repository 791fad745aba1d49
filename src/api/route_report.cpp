#include "api/route_report.hpp"

#include "api/pretty_json.hpp"

namespace zelph {

Result<std::string> route_explanation_pretty(const RouteExplanation& e) {
  const RouteSignals& s = e.signals;
  PrettyJsonWriter w;
  ZELPH_TRY(w.begin_object());
  ZELPH_TRY(serialize_tier(w, "target_tier", e.target_tier));
  ZELPH_TRY(serialize_candidate(w, "candidates", e.candidates));
  ZELPH_TRY(serialize_candidate(w, "rejected", e.rejected));
  ZELPH_TRY(w.key("signals"));
  ZELPH_TRY(w.begin_object());
  ZELPH_TRY(write_str_field(w, "intent", intent_text(s.intent)));
  ZELPH_TRY(write_str_field(w, "phase", phase_json_name(s.phase)));
  ZELPH_TRY(write_str_field(w, "intent_source", intent_source_text(s.intent_source)));
  ZELPH_TRY(write_opt_str_field(w, "matched_rule", s.matched_rule));
  ZELPH_TRY(write_u64_field(w, "query_tokens", s.query_tokens));
  ZELPH_TRY(write_u64_field(w, "context_tokens", s.context_tokens));
  ZELPH_TRY(write_u64_field(w, "history_tokens", s.history_tokens));
  ZELPH_TRY(write_u64_field(w, "total_input_tokens", s.total_input_tokens));
  ZELPH_TRY(write_u64_field(w, "n_chunks", s.n_chunks));
  ZELPH_TRY(write_opt_num_field(w, "top_score", s.top_score));
  ZELPH_TRY(write_bool_field(w, "weak_retrieval", s.weak_retrieval));
  ZELPH_TRY(write_bool_field(w, "has_code", s.has_code));
  ZELPH_TRY(serialize_string_list(w, "required_tags", s.required_tags));
  ZELPH_TRY(write_bool_field(w, "ambiguous", s.ambiguous));
  ZELPH_TRY(w.end_object());
  ZELPH_TRY(serialize_string_list(w, "reasons", e.reasons));
  ZELPH_TRY(write_bool_field(w, "abstain", e.abstain));
  ZELPH_TRY(write_bool_field(w, "clarify", e.clarify));
  ZELPH_TRY(w.end_object());
  return w.finish();
}

}  // namespace zelph
