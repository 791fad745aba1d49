/*
 * Converts and inspects parts of the internal request: the cache option's text becomes a mode, the
 * sampling options become JSON, and stop sequences and messages are listed or counted. None of
 * these changes its input or reports an error; what they do not recognise gives none or is passed
 * over.
 */
#include "api/route_request.hpp"

#include "util/text.hpp"

namespace zelph {

std::optional<CacheMode> parse_cache_mode(std::string_view text) {
  std::string t = ascii_lower(text);
  if (t == "use") return CacheMode::Use;
  if (t == "bypass" || t == "no-cache" || t == "no-store") return CacheMode::Bypass;
  if (t == "refresh") return CacheMode::Refresh;
  // The text is not trimmed, so " use" ends here too.
  return std::nullopt;
}

boost::json::object sampling_to_json(const SamplingOptions& o) {
  boost::json::object out;
  if (o.stop) out["stop"] = *o.stop;
  if (o.seed) out["seed"] = *o.seed;
  if (o.top_p) out["top_p"] = *o.top_p;
  if (o.presence_penalty) out["presence_penalty"] = *o.presence_penalty;
  if (o.frequency_penalty) out["frequency_penalty"] = *o.frequency_penalty;
  if (o.logit_bias) out["logit_bias"] = *o.logit_bias;
  if (o.logprobs) out["logprobs"] = *o.logprobs;
  if (o.top_logprobs) out["top_logprobs"] = *o.top_logprobs;
  if (o.parallel_tool_calls) out["parallel_tool_calls"] = *o.parallel_tool_calls;
  return out;
}

std::vector<std::string> stop_sequences(const SamplingOptions& o) {
  std::vector<std::string> out;
  if (!o.stop) return out;
  if (o.stop->is_string()) {
    out.emplace_back(o.stop->get_string());
  } else if (o.stop->is_array()) {
    // Entries of other types are dropped: ["a", 1, "b"] gives "a" and "b".
    for (const boost::json::value& v : o.stop->get_array()) {
      if (v.is_string()) out.emplace_back(v.get_string());
    }
  }
  return out;
}

size_t count_non_system_messages(const RouteRequest& request) {
  size_t n = 0;
  for (const ChatMessage& m : request.messages) {
    // The comparison is exact, so "System" is counted.
    if (m.role != "system") ++n;
  }
  return n;
}

}  // namespace zelph
