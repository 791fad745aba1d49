// Who an answer template may be served to. A template a model wrote for one
// client may hold that client's words (a name from its system message, its
// user), in any script and case and in forms the model made of them ("Dear
// Ivan Petrov" for Иван Петров, "Hi Bill" for William Carter), which no
// rule over the words themselves can tell apart from plain words. So a
// learned template reaches exactly as far as those who agreed on it: the
// identity whose turns wrote the same text for different values; the text
// (system texts and tools) under which turns of different identities wrote
// it; every requester of the route's scope once turns of two identities
// under two texts wrote it.
//
// The identity of a served turn is a keyed digest of what a client sets for
// all its turns: its key and its end user (`user`); without a user, its key
// and its text. The text of a turn is a keyed digest of its key, its system
// and developer messages (Responses instructions among them) and the
// descriptions of the tools it offers, read with what a clock or a counter
// writes masked (learn/clock_words.hpp), whatever its user: a per-session
// `user` makes a new identity each session, never a new text, and a turn
// with a user and one without under one text are one text. The key is the
// gateway's own (Router::identity_key), kept beside its routes, never in a
// snapshot: a routes file or an export holds digests from which no user or
// system text can be recovered. Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "learn/context_runs.hpp"
#include "util/hash.hpp"
#include "util/shared_text.hpp"

namespace zelph {

struct RouteRequest;

// The key of the identity and value digests: two 64-bit halves.
using IdentityKey = std::array<uint64_t, 2>;

// Whom a turn was for: its identity and its text (see above).
struct TurnIdentity {
  Digest128 who;
  Digest128 text;
  bool operator==(const TurnIdentity&) const = default;
};

// One turn's agreement on a template: who it was for, a digest of the slot
// values of its question, and its text: zero for a turn whose identity is
// its text (a turn taught from outside, kServedBeforeTurn), kUnknownText for
// one read from a snapshot that did not keep texts.
struct TemplateObservation {
  Digest128 identity;
  Digest128 values;
  Digest128 text{};
  bool operator==(const TemplateObservation&) const = default;
};

// The text of a turn read from a file that kept none: it agrees with no
// other identity's turn, under one text or two. Not a digest of anything.
inline constexpr Digest128 kUnknownText{0x756e6b6e6f776e31ULL, 0};

// A template text with the turns that wrote it, oldest first, and the runs
// of its words that every one of those turns wrote outside its question
// (learn/context_runs.hpp): none when not known (a text read from a
// snapshot that did not keep them), which leaves it waiting.
struct TemplateCandidate {
  FrozenText text;  // shared with every call that serves or holds it
  bool needs_analysis = false;
  std::vector<TemplateObservation> observed;
  std::optional<ContextRuns> context;
  // The text was served (agreed, or to an identity) before it was read
  // without its runs and made to wait: the bound drops it last.
  bool was_served = false;
  bool operator==(const TemplateCandidate&) const = default;
};

// Per route: the texts served to one identity or one text each and those
// waiting for agreement are kept within kMaxCustomerListBytes a list, each
// text counting candidate_bytes (its bytes, kCandidateEntryBytes for its
// turns and keys, and its runs with kRunEntryBytes each), the least
// recently served or written going first: every customer of a question
// keeps its own text however many take turns.
inline constexpr size_t kCandidateEntryBytes = 512;
inline constexpr size_t kRunEntryBytes = 64;
inline constexpr size_t kMaxCustomerListBytes = 32 * 1024;
inline constexpr size_t kMaxCandidatesPerList = kMaxCustomerListBytes / kCandidateEntryBytes;
// Texts agreed for every requester kept besides the newest one (which a
// route holds as its `answer_template`): each customer's own text agreed
// stays beside the others rather than replacing them.
inline constexpr size_t kMaxOlderAgreedTemplates = 3;
inline constexpr size_t kMaxTemplateObservations = 4;
// The bytes of the texts agreed before the newest together.
inline constexpr size_t kMaxCandidateListBytes = 16 * 1024;

// The identity of turns taught from outside (the learn endpoint, `warm`),
// which carry no client, user or system text. Not a digest of anything.
inline constexpr Digest128 kTaughtIdentity{0x7461756768742d31ULL, 0};

// The one turn a template that was served to every requester keeps when it
// waits again because its runs are not known (read from a file that did not
// keep them, or kept them from another comparison): a turn of any identity
// with other values then agrees it again, so that one model answer brings it
// back. Not a digest of anything.
inline constexpr TemplateObservation kServedBeforeTurn{Digest128{0x7365727665642d31ULL, 0}, Digest128{0, 0}};

// The identity and text of `request` under `key` (see above), each
// SipHash-2-4 with the 128-bit output. The text: over the presence and
// digest of its client key, every system message (developer messages and
// instructions arrive as such) and each offered tool's name and
// description, each text with its clock spans (`clock_spans`) replaced by
// a mark. The identity: when the request names its end user (`user`, or
// `safety_identifier` standing for it), over the client key and the bytes
// of that user and nothing else (one end user's turns under one key are
// one identity whatever their system texts do); without a user, the text.
// The question and the earlier turns play no part. One pass over each
// text: a long text costs its length.
TurnIdentity turn_identity(const IdentityKey& key, const RouteRequest& request);

// The two halves of turn_identity: the text's digest, which reads every
// system text and tool description, and the identity under a text's digest,
// which reads only the user.
Digest128 identity_text(const IdentityKey& key, const RouteRequest& request);
TurnIdentity identity_under_text(const IdentityKey& key, const RouteRequest& request, const Digest128& text);

// The texts the text's digest reads, in its order: each system message, and
// each offered tool's name then description.
enum class IdentityTextKind : uint8_t { System, ToolName, ToolDescription };
void for_each_identity_text(const RouteRequest& request,
                            const std::function<void(IdentityTextKind, std::string_view)>& f);

// A digest under `key` of the slot values of `question` (`scan_slots` with
// `vocab`, each ASCII lower-cased, in order): two turns with a differing
// value have different digests.
Digest128 question_values_digest(const IdentityKey& key, std::string_view question,
                                 const std::vector<std::string>& vocab);

// 32 lower-case hex digits (lo then hi, each big-endian), and back; none
// for any other text.
std::string digest_hex(const Digest128& d);
std::optional<Digest128> parse_digest_hex(std::string_view text);

// A route's templates and their agreement, as LearnedRoute holds them.
struct RouteTemplates {
  std::optional<FrozenText>* shared;  // served to every requester when agreed
  bool* needs_analysis;                // with `shared`
  bool* agreed;                        // `shared` is served to every requester
  std::vector<TemplateCandidate>* per_identity;
  std::vector<TemplateCandidate>* waiting;
  std::optional<ContextRuns>* shared_context;  // the context runs of `shared`
  // Texts agreed before `shared`, oldest first, each with its runs.
  std::vector<TemplateCandidate>* older_agreed;
};

// Counts one turn that wrote `text` for `seen`, whose texts outside its
// question wrote `context` of the text's words. A text already served to
// every requester (the newest agreed or an older one) keeps being served,
// its context runs narrowed to what this turn wrote too, and becomes the
// newest agreed. Otherwise the turn joins the text's candidate (a new one
// waits, the least recent waiting text dropped past the bound), narrowing
// its runs likewise; a candidate with two turns of two identities under two
// texts for differing values becomes the newest agreed template (the one
// held before goes to the older agreed texts, the oldest of which is
// dropped past kMaxOlderAgreedTemplates), as does one whose taught turns
// (kTaughtIdentity, the operator's) hold `taught_values` differing values
// (1 or 2); a waiting one with two turns of one identity, or of two
// identities under one text, for differing values is served to that
// identity, or that text, from then on. The bounds above are kept, the
// least recent dropped first. Returns true when what is served changed.
bool observe_template(RouteTemplates route, std::string text, bool needs_analysis, const TemplateObservation& seen,
                      ContextRuns context, size_t taught_values = 2);

// The texts (each with its needs_analysis and context runs) that may be
// served to `identity`, in the order they are tried: the texts of the
// per-identity list agreed by that identity or under its text (above),
// most recent first, then the agreed ones, newest first (the shared one,
// then the older agreed texts); a requester is served the first whose runs
// its texts write. Texts whose context runs are not known are left out; an
// identity of none (`identity` null) gets the agreed texts only.
struct ServedTemplate {
  FrozenText text;
  bool needs_analysis = false;
  ContextRuns context;
  bool operator==(const ServedTemplate&) const = default;
};
std::vector<ServedTemplate> templates_for_identity(const std::optional<FrozenText>& shared, bool needs_analysis,
                                                   bool agreed, const std::optional<ContextRuns>& shared_context,
                                                   const std::vector<TemplateCandidate>& older_agreed,
                                                   const std::vector<TemplateCandidate>& per_identity,
                                                   const TurnIdentity* identity);

// Whether the per-identity text `candidate` is served to `identity`.
bool served_to(const TemplateCandidate& candidate, const TurnIdentity& identity);

// What a text of the per-identity or the waiting list counts against
// kMaxCustomerListBytes.
size_t candidate_bytes(const TemplateCandidate& candidate);

// Keeps `list` within the bounds: texts within the template bounds, each
// with at most kMaxTemplateObservations turns (the newest kept), at most
// `max_entries` of them and kMaxCandidateListBytes of text together (the
// least recent, at the front, dropped first; a text that was served
// before, `was_served`, only after every other). Returns how many were
// dropped. Without `max_entries`, the bound of the per-identity and the
// waiting texts: kMaxCustomerListBytes of candidate_bytes.
size_t bound_candidates(std::vector<TemplateCandidate>& list, size_t max_entries);
size_t bound_candidates(std::vector<TemplateCandidate>& list);

}  // namespace zelph
