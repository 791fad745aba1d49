// Whether a request writes a route's context runs (learn/run_index.hpp):
// the one check the learned road runs before it replays what a route copied
// from its learner's texts. Texts are read as the learner reads them
// (learn/request_texts.hpp).
//
// What a check costs is bounded by a request's bytes and texts, whatever
// their characters or the route's runs: each kind's texts are read as one
// folded stream (a break between two texts), the route's index is made
// once, and folding is linear (learn/text_fold.hpp). The check starts on the
// calling thread and moves to the blocking pool when its work, counted in
// bytes, characters that cost more and texts, passes a network thread's
// share (util/work_estimate.hpp).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "learn/request_texts.hpp"
#include "learn/run_index.hpp"
#include "util/work_estimate.hpp"

namespace zelph {

struct RouteRequest;

// How the check reads a long text: a first piece of about `first` bytes
// (runs mostly stand near a text's start), then each twice the last up to
// `most`, each cut where folding starts afresh (fold_cut), until the runs are
// found. The answer is the same however a text is cut.
struct ReadPieces {
  size_t first = 256;
  size_t most = size_t{4} << 10;
};

// Whether `request` writes every run: each kind a run names is within its
// bound (KindRuns::bound) and its texts write each of its runs' words as a
// run (within one text). A run of no word is written nowhere. Reads only the
// kinds the runs name, ends a kind's read once its runs are found and the
// check at the first kind that does not write its runs. Nothing when the
// answer needs more than `budget` work.
std::optional<bool> request_writes_within(const RouteRequest& request, const RequestProfile& profile,
                                          const ContextRuns& runs, uint64_t budget, ReadPieces pieces = {});

// request_writes_within without a budget.
bool request_writes(const RouteRequest& request, const RequestProfile& profile, const ContextRuns& runs,
                    ReadPieces pieces = {});
bool request_writes(const RouteRequest& request, const ContextRuns& runs);

// request_writes on the calling thread as long as it is decided within
// kReadOnPoolFrom work, and on the blocking pool when it must read on.
// `request`, `profile` and `runs` must outlive the call.
boost::asio::awaitable<bool> await_request_writes(const RouteRequest& request, const RequestProfile& profile,
                                                  const ContextRuns& runs);

}  // namespace zelph
