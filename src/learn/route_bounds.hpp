// The bounds of one learned route, and from them the most bytes a stored
// snapshot of the memory can take: what a start, a fold-in and an import
// read. Learning keeps every route within them and the snapshot reader
// drops what is over them, so the memory never holds (or writes) a route
// that a reader would refuse. Pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "learn/answer_template.hpp"
#include "learn/context_runs.hpp"
#include "learn/template_agreement.hpp"

namespace zelph {

// The shape, the tool name, the arguments template and the quarantine reason
// of a route: each at most this many bytes as written (a JSON string, quotes
// and escapes included).
inline constexpr size_t kMaxRouteTextBytes = 16 * 1024;
// Slots of one route (a slot stands in the shape as a placeholder of at
// least five bytes, so a shape within the text bound has fewer).
inline constexpr size_t kMaxRouteSlots = kMaxRouteTextBytes / 4;
// Components of a route's vector: the question embeddings of current
// models have 3,072 or fewer; a longer one is not kept with the route.
inline constexpr size_t kMaxRouteVectorDims = 8192;

// The most bytes one route within the bounds takes in a snapshot, the comma
// after it included: the keys and counters, the four texts, the slot kinds,
// the answer template at the template bounds with every byte escaped, and
// a vector of kMaxRouteVectorDims components at their longest (a float
// written in full up to 1e16: "-1000000000000000.0" and its comma), and the
// three lists of template candidates at their bounds.
//
// The per-identity and the waiting texts: each list within
// kMaxCustomerListBytes of candidate_bytes, each byte of which is written
// as at most six (a text's byte escaped; a candidate's keys and its turns,
// 64 hex digits of identity and values and 32 of its text with their quotes
// and commas, take fewer than kCandidateEntryBytes; a run's keys, kind and
// learner's bytes fewer than kRunEntryBytes, its text unescaped).
static_assert(100 + kMaxTemplateObservations * (67 + 35) <= kCandidateEntryBytes);
inline constexpr uint64_t kMaxStoredCustomerListBytes = 6 * uint64_t{kMaxCustomerListBytes} + 64;
// The context runs of `lists` candidates whose texts take `text_bytes`:
// their texts (no byte of which is escaped) and each run's keys, kind and
// learner's bytes.
constexpr uint64_t max_stored_runs_bytes(size_t text_bytes, size_t lists) {
  return max_context_run_bytes(text_bytes) + lists * (64 + kMaxContextRuns * 60);
}
// The texts agreed before the newest: every byte escaped, each
// candidate's keys and turns, and their runs.
inline constexpr uint64_t kMaxStoredAgreedListBytes =
    6 * uint64_t{kMaxCandidateListBytes} + kMaxOlderAgreedTemplates * (100 + kMaxTemplateObservations * (67 + 35)) +
    max_stored_runs_bytes(kMaxCandidateListBytes, kMaxOlderAgreedTemplates);
inline constexpr uint64_t kMaxStoredRouteBytes =
    512 + 4 * uint64_t{kMaxRouteTextBytes} + uint64_t{kMaxRouteSlots} * 7 + 6 * uint64_t{kMaxTemplateBytes} + 2 +
    uint64_t{kMaxRouteVectorDims} * 20 + 2 * kMaxStoredCustomerListBytes + kMaxStoredAgreedListBytes + 48 +
    max_stored_runs_bytes(kMaxTemplateBytes, 1) + max_stored_runs_bytes(kMaxRouteTextBytes, 1);

// The most bytes a snapshot of at most `max_routes` routes within the bounds
// takes: what this gateway may write, so what it reads (saturating).
uint64_t max_snapshot_bytes(uint64_t max_routes);

// Why a route's shape, tool or arguments template is over the route bounds
// ("the question's shape is 20000 bytes written, over 16384"), or none.
std::optional<std::string> route_texts_over_bounds(std::string_view shape, std::string_view tool,
                                                   std::string_view args_template, size_t slots);

// Why a route's text (`what` names it) is over kMaxRouteTextBytes written,
// or none.
std::optional<std::string> route_text_over_bounds(std::string_view what, std::string_view text);

}  // namespace zelph
