// Learned routes: the in-memory route store of the Router (one per process),
// learning a route from a clean tool-call turn, matching a question to a
// route, and counting the outcomes of served calls up to quarantine. Safe
// from any thread: one lock (the memory lock) guards the route map and the
// counters, held only for short sections and never across a wait, and never
// for work that grows with the number of routes held (eviction and expiry go
// through ordered indexes; copies for a snapshot are taken from a mirror that
// follows the changes); the settings and the vocabulary are fixed at
// construction and read freely.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "learn/runs_version.hpp"
#include "learn/shapes.hpp"
#include "learn/template_agreement.hpp"
#include "util/clock.hpp"
#include "util/spin_then_sleep_mutex.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zelph {

// One learned route. `created_at` lives only in memory: the age limit counts
// from it, and neither learning again nor serving refreshes it.
struct LearnedRoute {
  std::string shape;
  std::vector<SlotType> slot_types;  // in slot order
  std::string tool;
  std::string args_template;  // compact JSON; slot N stands as the JSON string "{{sN}}"
  // Shared with every call that serves or holds it, as the lists' texts.
  std::optional<FrozenText> answer_template;
  bool needs_analysis = false;
  uint64_t observations = 0;
  uint64_t hits = 0;
  std::optional<std::vector<float>> vector;  // embedding of the question's shape; every component finite
  uint64_t scope = 0;
  uint64_t successes = 0;
  uint64_t failures = 0;
  bool quarantined = false;
  std::optional<std::string> quarantine_reason;
  // Who the answer templates are served to (learn/template_agreement.hpp):
  // `answer_template` to every requester of the scope only when agreed (a
  // template read without the mark waits like a new one), the texts of
  // `identity_templates` each to the identity whose turns agreed on it,
  // those of `waiting_templates` to no one yet. Oldest first.
  bool template_agreed = false;
  std::vector<TemplateCandidate> identity_templates;
  std::vector<TemplateCandidate> waiting_templates;
  // Texts agreed for every requester before `answer_template` (the newest
  // agreed one), oldest first, each with its runs: a requester is served
  // the newest agreed text whose runs its texts write.
  std::vector<TemplateCandidate> agreed_templates;
  // The comparison (learn/runs_version.hpp) that computed the runs below
  // and those of the template lists; a route read with another is treated
  // as if it kept none.
  uint64_t runs_version = kContextRunsVersion;
  // The runs of words that the turns which wrote `answer_template` copied
  // from their texts outside the question, and those that the constants of
  // `args_template` (leaves no placeholder stands for) copied from the
  // learner's (learn/context_runs.hpp): a requester is served the template,
  // or the call, only when its own texts of the same kinds write them. None
  // when not known: an agreed template without them waits again, and a
  // route whose arguments hold a constant serves no call until a turn
  // teaches it again.
  std::optional<ContextRuns> template_context;
  std::optional<ContextRuns> argument_context;
  MonoTime created_at{};

  // The routes as the route endpoints show them: one JSON object per route
  // with the snapshot's keys, order and presence rules, "scope" as the
  // string of its decimal digits (RouteSnapshot::append_endpoint_route);
  // each vector component is the shortest text that reads back as the same
  // 32-bit float (0.1f shows as 0.1; a non-finite one as null). Never fails.
  static std::vector<boost::json::value> serialize(const std::vector<LearnedRoute>& routes);
};

// What a read of stored routes left waiting for turns because the runs
// they copied were not stored with them: templates that were served (agreed,
// or an identity's) and now wait for agreement again, and routes whose
// arguments hold a constant and serve no call until a turn teaches them.
struct WaitingForTurns {
  size_t templates = 0;
  size_t routes = 0;
  // Routes whose runs another comparison computed (or an unnamed one: an
  // earlier gateway's file): their runs are recomputed by the next turns.
  size_t recomputed = 0;
};

// True when every component is a finite number; only such vectors are kept
// by a route.
bool vector_is_finite(const std::vector<float>& v);

// What a snapshot read left out for being over the route bounds.
struct SnapshotDrops {
  size_t templates = 0;
  size_t vectors = 0;
  size_t routes = 0;
  size_t total() const { return templates + vectors + routes; }
};

// Bytes of a snapshot read a piece at a time (a file). One reader, one thread.
class SnapshotSource {
 public:
  virtual ~SnapshotSource() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the input. Fails with the
  // system's text.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// A route, or a value the reader skips, that a window of the input must
// hold whole: far more than a route within the bounds takes written
// (kMaxStoredRouteBytes), white space and unknown keys included.
inline constexpr size_t kMaxRouteReadBytes = 8 * 1024 * 1024;

// The one stored form of the route memory: {"routes":[...]}, fourteen keys
// per route and three optional ones of template agreement ("template_agreed"
// when true; "identity_templates" and "waiting_templates" when not empty,
// each a list of {"template", "needs_analysis", "observed"}, with "context"
// when its runs are known and "was_served" when true, a turn as the
// 64 hex digits of its identity and values digests; read in object form
// only, within the bounds of learn/template_agreement.hpp), in the trace
// store's kv table, the persist file and the route endpoints.
struct RouteSnapshot {
  // The compact snapshot text of `routes`, in the list's order: no white
  // space, "answer_template" null when none, "vector" and
  // "quarantine_reason" left out when none, integers over the full u64
  // range, vector components as the shortest text that reads back as the same
  // 32-bit float. Never fails.
  static std::string serialize(const std::vector<LearnedRoute>& routes);
  // Appends one route's object as `serialize` writes it.
  static void append_route(std::string& out, const LearnedRoute& route);
  // The same object as the route endpoints answer it: "scope" as the
  // string of its decimal digits ("11070352623095360373"), which survives
  // JSON readers that round numbers past 2^53 (jq, JavaScript); the stored
  // snapshot keeps the number, which every reader of it takes. The readers
  // here take either form.
  static void append_endpoint_route(std::string& out, const LearnedRoute& route);
  // At least the bytes append_route writes for `route`, found without
  // writing it.
  static size_t route_bytes_bound(const LearnedRoute& route);

  // Reads a snapshot text strictly: the first error ends the read with no
  // partial list, its message ending in " at line {} column {}" (e.g.
  // "missing field `routes`", "duplicate field `hits`", "unknown variant
  // `date`, expected one of `Date`, `Code`, `Num`, `Text`", "invalid type:
  // floating point `2.0`, expected u64", "trailing characters"). Unknown
  // keys are skipped. Also accepted: a route as an array of its fourteen
  // values in key order (the last six may be left off), a snapshot as an
  // array holding the route array ("invalid length 0, expected struct
  // RouteSnapshot with 1 element" when empty), and a slot kind as an object
  // {"Date":null}. Routes come back with `created_at` left at its zero value;
  // merging sets it. Vector components are rounded to 32-bit floats and may
  // come back non-finite (1e39); merging drops such a vector.
  // What is over the bounds a learned route has (learn/route_bounds.hpp)
  // is not read in: an answer template over the template bounds or a
  // vector over kMaxRouteVectorDims is dropped from its route, a route
  // whose texts or slots are over theirs is dropped whole. With `dropped`,
  // how many of each go there.
  static Result<std::vector<LearnedRoute>> deserialize(std::string_view text, SnapshotDrops* dropped = nullptr);

  // The same reader over a file open at `fd` (read from where it stands;
  // the caller keeps and closes the descriptor, examined before on it), read
  // a piece at a time (1 MiB), so that what it holds beside the routes read
  // is about one route's text: a file that holds no snapshot is refused at
  // its first bytes that cannot be a snapshot. At most `max_bytes` are read;
  // a longer file fails ("holds more than {max_bytes} bytes"), as does a
  // route or a skipped value of more than kMaxRouteReadBytes. A failure of
  // the system (the file cannot be read) sets `*os_error` to its errno, with
  // the system's text as the message; for every other failure it is 0.
  // Blocking.
  static Result<std::vector<LearnedRoute>> read_descriptor(int fd, uint64_t max_bytes, SnapshotDrops* dropped,
                                                           int* os_error);
  // The same over any source of bytes read a piece at a time.
  static Result<std::vector<LearnedRoute>> read_stream(SnapshotSource& source, SnapshotDrops* dropped = nullptr);

  // The same rules over an already-parsed value (the import endpoint's body);
  // messages carry no position, and an array with more elements than its
  // record fails with "invalid length {n}, expected fewer elements in array".
  static Result<std::vector<LearnedRoute>> deserialize_value(const boost::json::value& value);
};

// The routes of an import body, read route by route from its text into
// one list (nothing else of the body is held): an object whose "routes" is
// an array of routes (a later "routes" replaces an earlier one; other keys
// are skipped), or an array whose one element is that array. Whatever
// follows the top-level value is not read. Fails with `failure` set: a
// syntax failure (the message with its position), or a data failure with
// the reader's message and no position: "missing field `routes`",
// "invalid type: {found}, expected struct RouteSnapshot" (neither object
// nor array), "invalid length 0, expected struct RouteSnapshot with 1
// element", "invalid length {n}, expected fewer elements in array"
// (counted after the first element has been read), "invalid type:
// {found}, expected a sequence" ("routes" not an array), or the route
// reader's message for the first route that cannot be read. A found value
// is "unit value" for null, "string " and the text in quotes (only quotes
// and backslashes escaped), "boolean `true`", "integer `5`", "floating
// point `1.5`", "sequence" or "map". With `dropped`, what the read left
// out for being over the route bounds goes there (the body's routes are
// those returned and `dropped->routes`).
Result<std::vector<LearnedRoute>> read_route_list(std::string_view body, JsonFailure& failure,
                                                  SnapshotDrops* dropped = nullptr);

// Sorts `routes` by hits, highest first; equal hits keep their order.
void sort_routes_by_hits(std::vector<LearnedRoute>& routes);

// The key of a route: the stable hash of the scope in decimal, U+0001 and the
// shape. One route per scope and shape.
uint64_t route_key(uint64_t scope, std::string_view shape);

// "{{sN}}": slot N's placeholder in an arguments template.
std::string slot_placeholder_text(size_t n);

// The string and number leaves of a JSON value in document order (objects in
// member order, arrays by index, at any depth); nulls and booleans are not
// leaves. A leaf's text is a string's content or a number as the JSON writer
// writes it (3, 3.0, 100.0 for 1e2). Equal texts stay separate leaves.
std::vector<std::string> collect_argument_leaves(const boost::json::value& value);

// How a question's slot spans bind to the leaves of a call's arguments: in
// span order, a span whose text equals some leaf's (ASCII letters compared
// without regard to case, every other byte exactly) becomes the next route
// slot and claims the equal leaves that no earlier slot claimed; a span
// equal to no leaf is no slot. Linear in the spans and leaves: the leaves
// are indexed by their lower-cased text (under this process's random hash
// keys), so neither a question of thousands of values against thousands of
// arguments nor keys chosen to collide makes the work their product.
struct SlotBinding {
  static constexpr size_t kUnclaimed = static_cast<size_t>(-1);
  std::vector<size_t> slot_spans;  // indices into the spans of those that became slots, in slot order
  std::vector<size_t> claimed_by;  // per leaf, the number of the slot that claimed it, or kUnclaimed
};
// `texts_compared`, when given, counts the comparisons of two texts made
// (for tests of the work done).
SlotBinding bind_slots(const std::vector<SlotSpan>& spans, const std::vector<std::string>& leaves,
                       size_t* texts_compared = nullptr);

// The context runs (learn/context_runs.hpp) that the constants of a call's
// `arguments` (the leaves no slot of `question` fills, as `learn` binds
// them) copied from `texts`, the learner's; none when the arguments are
// not JSON.
std::optional<ContextRuns> argument_context_runs(const RequestTexts& texts, std::string_view question,
                                                 const std::vector<std::string>& vocab, std::string_view arguments);

// The context runs of the constants of `arguments` found in `question`
// alone (question runs, as a live turn finds them) when the question writes
// every word of every constant; none otherwise, and when the arguments are
// not JSON: a constant may then come from texts that are not at hand. For
// learning from a question without the rest of its request (the miner).
std::optional<ContextRuns> question_argument_context(std::string_view question, const std::vector<std::string>& vocab,
                                                     std::string_view arguments);

// `args_template` with slot i's placeholder replaced by the text of
// `spans[i]`: a placeholder that stands as a whole JSON string (a quotation
// mark on each side) takes, with those marks, the value's JSON string
// literal (only quotation mark, backslash and control characters escaped;
// non-ASCII written raw); one inside a longer string takes the escaped
// content. One pass over the template, left to right: the values put in are
// not searched again for placeholders, and a quotation mark taken by one
// placeholder is not taken by the next. Placeholders of slots past `spans`
// stay as they are. Nothing when the filled text would outgrow the template
// plus four times the values' length plus 64 KiB (a slot named in many
// places of the template, filled with a long value).
std::optional<std::string> fill_args_template(std::string_view args_template, const std::vector<SlotSpan>& spans);

// The span lists a look-up tries for a question with `spans` (scan_slots),
// in order: all spans; then, when some are names (Text spans) or numbers
// (Num spans), the lists that keep some of them literal in the shape (fewer
// first, the earlier spans kept first among lists of as many), ending with
// the one that keeps every one of them literal. A question of more than
// kMaxLiteralSpans names and numbers gets the lists that keep some of its
// names literal (all or none of them when they too are more) and then
// those lists again with every number literal, as well as the one with only
// its numbers literal. Every other span stays a slot.
inline constexpr size_t kMaxLiteralSpans = 4;
std::vector<std::vector<SlotSpan>> lookup_span_lists(const std::vector<SlotSpan>& spans);

// Whether a route whose slots are `slot_spans` (indices into `spans`, in
// order, as bind_slots gives them) is one lookup_span_lists of `spans`
// produces: a route keyed on a shape no look-up computes is never served.
// Returns the reason when it is not.
std::optional<std::string> unreachable_route(const std::vector<SlotSpan>& spans,
                                             const std::vector<size_t>& slot_spans);

// A learned route that answers a question, with the route's arguments
// template filled from the question's values.
struct RouteMatch {
  std::optional<double> similarity;  // absent for an exact match
  std::string tool;
  std::string arguments;  // JSON text
  std::string shape;
  // The first one that may be served to the requester. The texts are the
  // route's own, shared: a call parked with them holds no copy.
  std::optional<FrozenText> answer_template;
  // The runs the requester's texts must write for the template to be
  // rendered for it (checked with the tool result), and for the call.
  ContextRuns template_context;
  // The other texts that may be served to the requester, in the order they
  // are tried when its texts do not write the runs of the one before
  // (templates_for_identity).
  std::vector<ServedTemplate> more_templates;
  // The texts of the route the requester is not served (waiting for
  // agreement, or other identities'): a model answer to the call that one
  // of them renders counts as a turn for it.
  std::vector<FrozenText> held_texts;
  ContextRuns argument_context;
  uint64_t key = 0;
  bool needs_analysis = false;
  // No template is served to the requester while the route has texts
  // waiting for agreement or served to other identities: the answer the
  // requester gets for this call may count as one more turn.
  bool template_waits = false;
};

// The memory's counters and size, copied under the lock.
struct LearnStats {
  uint64_t routes = 0;
  uint64_t learned = 0;
  uint64_t served = 0;
  uint64_t rejected_shape = 0;
};

// The fixed settings of the memory, already with their lower bounds applied.
struct LearnedRouteSettings {
  std::vector<std::string> vocab;
  uint64_t ttl_secs = 1;
  uint64_t max_routes = 1;
  double min_similarity = 0;
  uint64_t min_observations = 1;
};

// One learning step with its parsing, scanning and binding done: what the
// locked part of LearnedRouteMemory::learn applies.
struct PreparedLearn {
  uint64_t key = 0;
  uint64_t scope = 0;
  std::string shape;
  std::vector<SlotType> slot_types;
  std::string tool;
  std::string args_template;
  std::optional<std::string> answer_template;
  bool needs_analysis = false;
  std::optional<std::vector<float>> vector;
  // The turn the answer template was observed in; none for a template the
  // operator gave, which is served to every requester at once.
  std::optional<TemplateObservation> observed;
  ContextRuns template_context;
  std::optional<ContextRuns> argument_context;
  // `argument_context` is none, or was found in the question alone: a held
  // route of the same arguments template keeps the runs it knows.
  bool arguments_partial = false;
};

// What of a turn's words its texts outside the question wrote
// (learn/context_runs.hpp), as the caller found them on the learner's
// request.
struct LearnContext {
  // The context runs of the call's constant arguments; none when the
  // learner's texts are not at hand (a plan route, the miner for a constant
  // its question does not write): then a route whose arguments hold a
  // constant serves no call until a turn with them teaches it again, and a
  // capitalised word among them reads as data.
  std::optional<ContextRuns> arguments;
  // The context runs of an observed answer template.
  ContextRuns answer_template;
  // `arguments` was found in the question alone (the miner): the learner's
  // other texts were not at hand.
  bool question_only = false;
};

class LearnedRouteMemory;

// While alive, every LearnedRouteMemory::learn of `memory` on the thread that
// made it only records the prepared step (and returns its shape) instead of
// changing the memory; commit() then applies them all. Lets a caller do the
// costly part of many learning steps where it may still be abandoned, and
// apply them where it cannot. Not shared between threads.
class LearnStaging {
 public:
  explicit LearnStaging(LearnedRouteMemory& memory);
  ~LearnStaging();
  LearnStaging(const LearnStaging&) = delete;
  LearnStaging& operator=(const LearnStaging&) = delete;

  // The recorded steps, in order, leaving none; ends the staging on this
  // thread.
  std::vector<PreparedLearn> take();

 private:
  friend class LearnedRouteMemory;
  LearnedRouteMemory* memory_;
  LearnStaging* outer_;
  std::vector<PreparedLearn> steps_;
  bool active_ = true;
};

class LearnedRouteMemory {
 public:
  // `clock` (monotonic time of creation and age) must outlive the memory.
  LearnedRouteMemory(LearnedRouteSettings settings, const Clock& clock);
  LearnedRouteMemory(const LearnedRouteMemory&) = delete;
  LearnedRouteMemory& operator=(const LearnedRouteMemory&) = delete;

  const LearnedRouteSettings& settings() const { return settings_; }
  const std::vector<std::string>& vocab() const { return settings_.vocab; }

  // Learns one clean turn: the question's slots whose text equals a string
  // or number leaf of `arguments` (ASCII letters ignoring case) become the
  // route's slots, the leaves become placeholders, and the route of
  // (scope, shape) is inserted or updated: one more observation, the latest
  // tool and arguments template with the runs of its constants (a held
  // route learned again with the same arguments template keeps the runs it
  // knows when `context` holds none, or only the question's), the vector
  // when given, and the answer
  // template: with `observed`, one turn's agreement on it (observe_template
  // of learn/template_agreement.hpp); without, the operator's, served to
  // every requester unless the held one has more "{{" (with
  // `needs_analysis` alongside).
  // Expired routes are purged first; when the map then exceeds `max_routes`
  // one route other than this one goes, the one with the fewest hits, then
  // fewest observations. Returns the route's shape; none, with nothing
  // changed, when `arguments` is not JSON, no slot feeds an argument, or an
  // argument no slot feeds reads as data (`argument_data_outside_question`:
  // it would be replayed to every asker), or when the shape, tool, arguments
  // template or slots are over the route bounds (learn/route_bounds.hpp),
  // or when no look-up reaches the route (unreachable_route: a span that
  // feeds no argument and that no look-up keeps literal).
  // `declared` names the arguments whose value the offered tool's schema
  // lists (the constants it declares). A `vector` with a non-finite
  // component, or longer than kMaxRouteVectorDims, is not kept.
  // Parsing, scanning and binding run before the lock is taken. Under a
  // LearnStaging of this memory on this thread the step is only recorded.
  std::optional<std::string> learn(uint64_t scope, std::string_view question, std::string_view tool,
                                   std::string_view arguments, std::optional<std::string> answer_template,
                                   bool needs_analysis, std::optional<std::vector<float>> vector,
                                   const std::vector<std::string>& declared = {},
                                   std::optional<TemplateObservation> observed = std::nullopt,
                                   LearnContext context = {});

  // The lock-free part of `learn`: none when the turn gives no route.
  std::optional<PreparedLearn> prepare_learn(uint64_t scope, std::string_view question, std::string_view tool,
                                             std::string_view arguments, std::optional<std::string> answer_template,
                                             bool needs_analysis, std::optional<std::vector<float>> vector,
                                             const std::vector<std::string>& declared = {},
                                             std::optional<TemplateObservation> observed = std::nullopt,
                                             LearnContext context = {}) const;

  // Counts one turn's agreement on `text`, with the context runs its turn
  // wrote, for the route of `key` (observe_template); false when no such
  // route is held. A change of what is served counts the route as not
  // stored yet.
  bool observe_route_template(uint64_t key, std::string text, bool needs_analysis, const TemplateObservation& seen,
                              ContextRuns context);

  // Takes back the hit and the served count of a match the caller did not
  // serve after all (its requester does not write the runs of its
  // constants); counts a rejected shape.
  void unserve(uint64_t key);

  // Applies prepared steps in order, as `learn` would have, taking the lock
  // for a bounded number of steps at a time (other threads may match or
  // learn between two groups).
  void apply_learned(std::vector<PreparedLearn> steps);

  // The route that answers `question` in `scope`, or none. The exact pass
  // looks up the question's shape with each list of lookup_span_lists in
  // turn (all spans first, every Text span literal last); when it misses
  // and `embedding` is given, the similarity pass, over the first and the
  // last of those lists, takes
  // the route of the scope with the highest cosine similarity of at least
  // `min_similarity` (the first met wins ties, NaN never wins). Only routes
  // not quarantined, younger than the age limit, with enough observations
  // and the same slot kinds are served. A match counts one hit and one
  // served; a miss of a question with spans counts one rejected shape.
  // Slot values go into the template as JSON strings. The answer templates
  // of the match are those that may be served to `identity`, in the order
  // they are tried (templates_for_identity: the first as answer_template,
  // the others as more_templates; only agreed ones without an identity).
  // With `declared_of`, a route is served only when every constant of its
  // arguments template (a value no placeholder stands for) that reads as
  // data is named by `declared_of(tool, template)` (the arguments whose
  // values the tool offered with this question declares as constants): a
  // constant one client's schema declared is not replayed to a client whose
  // schema does not. A route declined there is a miss that sets `*declined`
  // (when given), as is a fill over its bound (which does not).
  using DeclaredOf = std::function<std::vector<std::string>(std::string_view tool, const boost::json::value& arguments)>;
  std::optional<RouteMatch> match_request(uint64_t scope, std::string_view question,
                                          const std::vector<float>* embedding = nullptr,
                                          const DeclaredOf* declared_of = nullptr, bool* declined = nullptr,
                                          const TurnIdentity* identity = nullptr);

  // Counts one served call's outcome for the route of `key`. A failure that
  // brings `failures` to at least `threshold` and above `successes`
  // quarantines the route once, with the reason "{failures} error results
  // against {successes} clean", and returns the route's shape; otherwise
  // none (also for an unknown key).
  std::optional<std::string> record_outcome(uint64_t key, bool success, uint32_t threshold);

  // Marks every held route of `shape` (in any scope) quarantined with
  // `reason`, replacing an earlier reason, under one hold of the lock.
  // Returns how many routes were marked.
  size_t quarantine_shape(std::string_view shape, const std::string& reason);

  // Merges `routes` into the memory in list order, holding its lock for a
  // bounded number of routes at a time and letting the requests that came
  // meanwhile take it between two groups (a reader may see part of a merge).
  // A route whose key (from scope and shape) is held updates the held one:
  // observations the larger, hits the sum (saturating), the answer
  // template and the vector taken only when the held route has none (the
  // template lists likewise, each when the held one is empty); everything
  // else of the held route stays. A template without the agreed mark or its
  // runs goes to the back of the waiting texts first, marked `was_served`
  // (which their bound drops last). A new key inserts the route with its counts and quarantine state, created now. A vector with a
  // non-finite component is dropped first. Then, as after a learn, expired
  // routes are purged and, while more than `max_routes` are held, the route
  // with the fewest hits, then fewest observations, goes (routes of this
  // merge included), also a bounded number per hold. Returns how many
  // routes were inserted (some of which the trim may have dropped again:
  // len() tells what is held); with `held`, how many routes of the list
  // the memory holds once the trim is done (inserted or merged into a held
  // route; two of one key both count); with `waiting`, what of the list
  // waits for turns for want of its runs (counted before the merge).
  // Never fails. Blocking for as long as the list is long: call it off the
  // shards.
  size_t merge_routes(std::vector<LearnedRoute> routes, size_t* held = nullptr, WaitingForTurns* waiting = nullptr);

  // Folds in routes that another process stored (the miner beside a running
  // gateway): a held route takes a quarantine mark (and its reason) it does
  // not have yet and the larger observations; its hits, counts and
  // templates stay. A route not held is inserted as merge_routes does, and
  // the memory is then trimmed to `max_routes` the same way. The lock is
  // taken for a bounded number of routes at a time. Returns how many routes
  // were inserted or newly quarantined.
  size_t adopt_stored_routes(std::vector<LearnedRoute> routes);

  // Copies of every route held, in no particular order. Taken from the
  // mirror: the memory lock is held only to copy the routes that changed
  // since the last copy, a bounded number at a time, so matching on other
  // threads never waits for the whole map. Blocking for as long as another
  // copy or snapshot text is being made: call it off the shards.
  std::vector<LearnedRoute> snapshot_routes() const;
  // RouteSnapshot::serialize of the routes snapshot_routes would return,
  // written from the mirror without copying it.
  // With `covers`, the number of the last learn or merge the text holds
  // (for forget_stored).
  std::string snapshot_text(uint64_t* covers = nullptr) const;
  // Routes held that were learned or merged in (a learn, an import, a
  // load), or whose served templates changed by agreement, since the text a
  // persist stored was taken: what a stop whose persist failed loses. A
  // route adopted from the stored file is stored.
  size_t unstored() const;
  // Forgets, as stored, the routes learned or merged up to the change
  // `covers` (snapshot_text's); none counts every change made so far.
  void forget_stored(std::optional<uint64_t> covers);
  // The number of routes and the three counters.
  LearnStats stats() const;
  // Routes held right now.
  size_t len() const;
  // Threads waiting for the memory lock right now (a moment's reading).
  uint64_t lock_waiters() const { return mu_.waiting(); }

 private:
  struct KeyHash {
    size_t operator()(uint64_t key) const;
  };
  struct Held {
    LearnedRoute route;
    // The mirror may hold a copy under this key (it was copied since it
    // was last inserted, or the key was inserted while a removal of it was
    // still to be copied).
    mutable bool in_mirror = false;
  };
  using RouteMap = std::unordered_map<uint64_t, Held, KeyHash>;
  // Eviction order: fewest hits, then fewest observations; the key breaks ties.
  using Rank = std::tuple<uint64_t, uint64_t, uint64_t>;
  using Mirror = std::unordered_map<uint64_t, LearnedRoute, KeyHash>;

  bool expired(const LearnedRoute& route, MonoTime now) const;
  // The differing values taught turns agree on a template with: one when a
  // route is served from its first observation.
  size_t taught_values() const { return settings_.min_observations <= 1 ? 1 : 2; }
  // The helpers below run under mu_ and keep the indexes and the change set
  // in step with routes_.
  RouteMap::iterator insert_locked(uint64_t key, LearnedRoute route);
  void erase_locked(RouteMap::iterator it);
  void set_counts_locked(RouteMap::iterator it, uint64_t hits, uint64_t observations);
  void changed_locked(uint64_t key) { changed_.insert(key); }
  // Counts `key` among the routes not stored yet (unstored()).
  void unstored_locked(uint64_t key);
  void purge_expired_locked(MonoTime now);
  // Removes the lowest-ranked route other than `keep`; false when none.
  bool evict_one_locked(std::optional<uint64_t> keep);
  void apply_learned_locked(PreparedLearn& step, MonoTime now);
  // Brings mirror_ up to date; snap_mu_ held, mu_ not.
  void drain_into_mirror() const;

  const LearnedRouteSettings settings_;
  const Clock& clock_;
  mutable SpinThenSleepMutex mu_;  // taken on every tool-selecting request
  RouteMap routes_;              // guarded by mu_
  std::set<Rank> by_rank_;       // guarded by mu_; one entry per route
  std::set<std::pair<MonoTime, uint64_t>> by_age_;  // guarded by mu_; creation time, key
  // Keys whose route changed, was inserted, or was removed while the mirror
  // may hold it, since they were last copied; a subset of the keys held
  // here or in the mirror. Guarded by mu_.
  mutable std::unordered_set<uint64_t, KeyHash> changed_;
  // Taken before mu_, never the other way round; never by a shard.
  mutable std::mutex snap_mu_;
  mutable Mirror mirror_;        // guarded by snap_mu_
  // Routes learned or merged since the snapshot last stored, by the number
  // of their last such change, and that order; guarded by mu_.
  std::unordered_map<uint64_t, uint64_t, KeyHash> unstored_;
  std::map<uint64_t, uint64_t> unstored_by_change_;
  uint64_t changes_ = 0;         // guarded by mu_
  uint64_t learned_ = 0;         // guarded by mu_
  uint64_t served_ = 0;          // guarded by mu_
  uint64_t rejected_shape_ = 0;  // guarded by mu_
};

}  // namespace zelph
