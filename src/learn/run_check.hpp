// Whether a request writes a route's context runs (learn/run_index.hpp):
// the one check the learned road runs before it replays what a route copied
// from its learner's texts, and the reading of a request's texts into the
// folded stream of each kind that the learner's side shares.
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

#include "learn/run_index.hpp"
#include "util/work_estimate.hpp"

namespace zelph {

struct RouteRequest;
struct ChatMessage;

// What the learned road reads of a request once and hands along: its
// question and, by kind, the bytes and the number of its texts.
struct RequestProfile {
  const ChatMessage* question = nullptr;  // the last user message without a tool_call_id
  // By kind: the question's content; system and developer messages; the
  // user; every other message's content and every message's tool call
  // arguments; passages' texts and sources; tools' descriptions and schemas
  // (their keys and strings, with a few bytes for every other value) and the
  // response_format's.
  std::array<uint64_t, kTextKinds> bytes{};
  std::array<uint64_t, kTextKinds> texts{};

  static RequestProfile of(const RouteRequest& request);
  std::string_view question_text() const;
  uint64_t total_bytes() const;
  // The work of reading every text (see kWorkPerText).
  uint64_t read_work() const;
};

// The work of a check or a read is counted in units of reading one byte of
// ASCII (util/work_estimate.hpp, where a text costs kWorkPerText beside its
// bytes, so a request of many small texts weighs what its texts do). From
// this much a read of a request's texts (folding, looking for runs) takes
// about a network thread's share: a read that may come to more runs on the
// blocking pool, never on a shard.
inline constexpr uint64_t kReadOnPoolFrom = kTextUnitsOnThread;

// Calls f(context, text, json) for every text of `kind` in `request`, in
// its order (`json`: read as its keys and values), until it returns false;
// false then. Texts the gateway adds (a selected prompt, grounding) and tool
// names are none of them; a tool call's arguments and a tool result are
// JSON texts.
using TextVisit = bool (*)(void* context, std::string_view text, bool json);
bool for_each_text(const RouteRequest& request, const RequestProfile& profile, TextKind kind, TextVisit visit,
                   void* context);

// Appends one text to a kind's folded stream (see kWordSep): its words, each
// between separators, then a break. False, with the stream as it was, when
// its folded form passes fold_limit of its bytes.
// With `whole`, the text is one identifier (a user): no word boundary
// stands inside it. With `wanted` (a check's runs' letters), spans of a
// script split by dictionary that hold none of them are one word each
// (DictionaryLetters); the learner's side reads every word.
bool append_text(std::string& stream, std::string_view text, bool whole = false,
                 const DictionaryLetters* wanted = nullptr);
// Appends the keys and values of a JSON text, each a text of its own (the
// text itself when it is not JSON). False when one passes its bound.
bool append_json_text(std::string& stream, std::string_view text, const DictionaryLetters* wanted = nullptr);

// Adds to `letters` the letters of the keys and string values of a JSON
// text as they read decoded (a call's arguments may write any letter as a
// \u escape), or of the text itself when it is not JSON.
void add_json_letters(DictionaryLetters& letters, std::string_view text);

// How the check reads a long text: a first piece of about `first` bytes
// (runs mostly stand near a text's start), then each twice the last up to
// `most`, each cut where folding starts afresh (fold_cut), until the runs are
// found. The answer is the same however a text is cut.
struct ReadPieces {
  size_t first = 256;
  size_t most = size_t{4} << 10;
};

// The work request_writes may do on `request` for `runs`; 0 when the sizes
// alone refuse it (a kind past its bound is never read).
uint64_t check_work(const RequestProfile& profile, const ContextRuns& runs);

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
