// Structural fits: the catalog operations whose parameters a question fills
// without leaving a date, code or number of it unused, narrowed to those that
// use the most of the allowed values it names. Runs once per planner-intent
// question before the operation decision. Pure; any thread (the catalog is
// read-only).
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "planner/catalog_load.hpp"
#include "planner/slots.hpp"

namespace zelph {

// Every span of the question that names allowed values of the catalog's enum
// parameters (any wording), grouped by exact span; a span overlapping an
// earlier (or longer) group is dropped. Offsets in the question as written.
std::vector<EnumMention> find_enum_mentions(const LoweredQuestion& lowered,
                                            const std::vector<std::vector<SlotSpec>>& specs);

// The fits of the question over the whole catalog, in catalog order; with
// two or more, only those with the highest `mention_score`. Never fails.
std::vector<StructuralFit> find_structural_fits(const std::vector<std::string>& vocab, std::string_view question,
                                                const PlanCatalog& catalog);

// How many mentions hold one of the fit's decided text values (strings of
// `params` not named in `choices`, lower-cased); each mention counts once.
size_t mention_score(const std::vector<EnumMention>& mentions, const boost::json::object& params,
                     const std::vector<std::string>& choices);

}  // namespace zelph
