/*
 * Supplies the routing section's built-in tables, the names of its enumerations and the
 * intent-to-tier lookup. The default functions return fresh copies, which the header's member
 * initializers take when a record is constructed, before keys from the file replace them.
 */
#include "config/routing.hpp"

namespace zelph {

std::string_view on_ambiguous_name(OnAmbiguous a) { return kOnAmbiguousNames[static_cast<size_t>(a)]; }
std::string_view weak_retrieval_action_name(WeakRetrievalAction a) {
  return kWeakRetrievalActionNames[static_cast<size_t>(a)];
}

IntentTiers default_intent_tiers() {
  return {
      {Intent::Lookup, Tier::Fast},          {Intent::Extraction, Tier::Fast},
      {Intent::Summarization, Tier::Balanced}, {Intent::Synthesis, Tier::Balanced},
      {Intent::Reasoning, Tier::Reasoning},  {Intent::MultiHop, Tier::Reasoning},
      {Intent::Code, Tier::Reasoning},       {Intent::Chitchat, Tier::Fast},
  };
}

std::vector<std::string> default_hedge_phrases() {
  return {"i don't know",    "i do not know",    "not enough information", "cannot determine",
          "can't determine", "does not contain", "doesn't contain",        "no information",
          "not mentioned in the", "unable to answer"};
}

std::vector<std::string> default_deny_arg_names() {
  return {"code", "sql", "query", "script", "program", "command", "expression", "statement", "source"};
}

Tier RoutingConfig::tier_for(Intent intent) const {
  // `find` leaves the map untouched. With a map holding just Code, Lookup gets `default_tier`.
  auto it = intents.find(intent);
  return it == intents.end() ? default_tier : it->second;
}

}  // namespace zelph
