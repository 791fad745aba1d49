// The written forms of learned routes: the compact snapshot text, the JSON
// values of the route endpoints, and the strict snapshot reader.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

#include "learn/answer_template.hpp"
#include "learn/route_bounds.hpp"
#include "learn/route_memory.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

// A route's text, read once and then shared (found by the readers of
// optional values and lists too).
static Result<void> read_into(JsonReader& r, FrozenText& out) {
  std::string text;
  ZELPH_TRY(read_into(r, text));
  out = FrozenText(std::move(text));
  return {};
}

namespace {

constexpr std::array<std::string_view, 4> kSlotNames = {"Date", "Code", "Num", "Text"};

enum Field : size_t {
  kShape,
  kSlotTypes,
  kTool,
  kArgsTemplate,
  kAnswerTemplate,
  kNeedsAnalysis,
  kObservations,
  kHits,
  kVector,
  kScope,
  kSuccesses,
  kFailures,
  kQuarantined,
  kQuarantineReason,
  kTemplateAgreed,
  kIdentityTemplates,
  kWaitingTemplates,
  kTemplateContext,
  kArgumentContext,
  kAgreedTemplates,
  kRunsVersion,
};

// The object form: answer_template may be missing.
constexpr JsonField kRouteFields[] = {
    {"shape", true},         {"slot_types", true},   {"tool", true},      {"args_template", true},
    {"answer_template", false}, {"needs_analysis", true}, {"observations", true}, {"hits", true},
    {"vector", false},       {"scope", false},       {"successes", false}, {"failures", false},
    {"quarantined", false},  {"quarantine_reason", false},
    // Who the templates are served to; in object form only.
    {"template_agreed", false, true}, {"identity_templates", false, true}, {"waiting_templates", false, true},
    // The context runs of the agreed template and of the constant arguments.
    {"template_context", false, true}, {"argument_context", false, true},
    // Texts agreed before answer_template, and the comparison that computed
    // the runs.
    {"agreed_templates", false, true}, {"runs_version", false, true},
};
constexpr JsonRecordSpec kRouteSpec{"LearnedRoute", kRouteFields};

// A template with the turns that agreed on it: each turn as the hex digests
// of its identity and of its question's values, one after the other, and
// the texts of those turns in the same order in a list of their own (which
// a reader that knows no texts skips).
constexpr JsonField kCandidateFields[] = {
    {"template", true}, {"needs_analysis", false}, {"observed", false}, {"context", false},
    {"was_served", false, true}, {"texts", false, true}};

// One context run: the kind of text it was written in, its words, and the
// bytes of the learner's text of that kind when known.
constexpr JsonField kRunFields[] = {{"kind", true}, {"text", true}, {"bytes", false}};
constexpr JsonRecordSpec kRunSpec{"ContextRun", kRunFields};
constexpr JsonRecordSpec kCandidateSpec{"TemplateCandidate", kCandidateFields};

// The array form: the first eight values are required, the last six default.
constexpr JsonField kRoutePositional[] = {
    {"shape", true},         {"slot_types", true},   {"tool", true},      {"args_template", true},
    {"answer_template", true}, {"needs_analysis", true}, {"observations", true}, {"hits", true},
    {"vector", false},       {"scope", false},       {"successes", false}, {"failures", false},
    {"quarantined", false},  {"quarantine_reason", false},
};
constexpr JsonRecordSpec kRoutePositionalSpec{"LearnedRoute", kRoutePositional};

constexpr JsonField kSnapshotFields[] = {{"routes", true}};
constexpr JsonRecordSpec kSnapshotSpec{"RouteSnapshot", kSnapshotFields};

void put_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void put_u64(std::string& out, std::string_view key, uint64_t v) {
  put_key(out, key);
  out += std::to_string(v);
  out.push_back(',');
}

void put_bool(std::string& out, std::string_view key, bool v) {
  put_key(out, key);
  out += v ? "true" : "false";
  out.push_back(',');
}

void put_string(std::string& out, std::string_view key, std::string_view v) {
  put_key(out, key);
  append_json_string(out, v);
  out.push_back(',');
}

// A list of context runs, as the value of `key` when given.
void put_runs(std::string& out, std::string_view key, const ContextRuns& runs) {
  if (!key.empty()) put_key(out, key);
  out.push_back('[');
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"kind\":";
    append_json_string(out, text_kind_name(runs[i].kind));
    out += ",\"text\":";
    append_json_string(out, runs[i].text);
    if (runs[i].bytes > 0) {
      out += ",\"bytes\":";
      out += std::to_string(runs[i].bytes);
    }
    out.push_back('}');
  }
  out += "],";
}

// A list of template candidates, left out when empty.
void put_candidates(std::string& out, std::string_view key, const std::vector<TemplateCandidate>& list) {
  if (list.empty()) return;
  put_key(out, key);
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    const TemplateCandidate& c = list[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    put_string(out, "template", c.text);
    put_bool(out, "needs_analysis", c.needs_analysis);
    put_key(out, "observed");
    out.push_back('[');
    for (size_t k = 0; k < c.observed.size(); ++k) {
      if (k > 0) out.push_back(',');
      append_json_string(out, digest_hex(c.observed[k].identity) + digest_hex(c.observed[k].values));
    }
    out += "]";
    if (!c.observed.empty()) {
      out += ",\"texts\":[";
      for (size_t k = 0; k < c.observed.size(); ++k) {
        if (k > 0) out.push_back(',');
        append_json_string(out, digest_hex(c.observed[k].text));
      }
      out += "]";
    }
    if (c.context) {
      out.push_back(',');
      put_runs(out, "context", *c.context);
      out.pop_back();
    }
    if (c.was_served) out += ",\"was_served\":true";
    out += "}";
  }
  out += "],";
}

// How a route's scope is written: a JSON integer in the stored snapshot
// (the form every release reads), the string of its decimal digits in what
// the route endpoints answer, since a scope is mostly past 2^53 and JSON
// readers that hold numbers as doubles (jq, JavaScript) would round it.
enum class ScopeForm { Number, Digits };

// Whether `r` keeps context runs (of its call or of any template).
bool holds_runs(const LearnedRoute& r) {
  if (r.template_context || r.argument_context) return true;
  for (const auto* list : {&r.identity_templates, &r.waiting_templates, &r.agreed_templates}) {
    for (const TemplateCandidate& c : *list) {
      if (c.context) return true;
    }
  }
  return false;
}

// Writes one route; `component` writes one vector component.
template <typename Component>
void write_route(std::string& out, const LearnedRoute& r, ScopeForm scope, Component&& component) {
  out.push_back('{');
  put_string(out, "shape", r.shape);
  put_key(out, "slot_types");
  out.push_back('[');
  for (size_t i = 0; i < r.slot_types.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, slot_type_name(r.slot_types[i]));
  }
  out += "],";
  put_string(out, "tool", r.tool);
  put_string(out, "args_template", r.args_template);
  if (r.answer_template) {
    put_string(out, "answer_template", *r.answer_template);
  } else {
    out += "\"answer_template\":null,";
  }
  put_bool(out, "needs_analysis", r.needs_analysis);
  put_u64(out, "observations", r.observations);
  put_u64(out, "hits", r.hits);
  if (r.vector) {
    put_key(out, "vector");
    out.push_back('[');
    for (size_t i = 0; i < r.vector->size(); ++i) {
      if (i > 0) out.push_back(',');
      component(out, (*r.vector)[i]);
    }
    out += "],";
  }
  if (scope == ScopeForm::Digits) {
    put_string(out, "scope", std::to_string(r.scope));
  } else {
    put_u64(out, "scope", r.scope);
  }
  put_u64(out, "successes", r.successes);
  put_u64(out, "failures", r.failures);
  put_bool(out, "quarantined", r.quarantined);
  if (r.quarantine_reason) put_string(out, "quarantine_reason", *r.quarantine_reason);
  if (r.template_agreed) put_bool(out, "template_agreed", true);
  put_candidates(out, "identity_templates", r.identity_templates);
  put_candidates(out, "waiting_templates", r.waiting_templates);
  if (r.template_context) put_runs(out, "template_context", *r.template_context);
  if (r.argument_context) put_runs(out, "argument_context", *r.argument_context);
  put_candidates(out, "agreed_templates", r.agreed_templates);
  // Named only where runs are kept: a route of none has nothing to redo.
  if (holds_runs(r)) put_u64(out, "runs_version", r.runs_version);
  out.back() = '}';
}

Result<void> read_slot_types(JsonReader& r, std::vector<SlotType>& out) {
  out.clear();
  return read_array(r, "a sequence", [&](size_t) -> Result<void> {
    ZELPH_TRY_ASSIGN(size_t index, read_variant(r, kSlotNames));
    out.push_back(static_cast<SlotType>(index));
    return {};
  });
}

Result<void> read_observation(JsonReader& r, std::vector<TemplateObservation>& out) {
  ZELPH_TRY_ASSIGN(std::string text, read_string(r));
  std::optional<Digest128> identity = text.size() == 64 ? parse_digest_hex(std::string_view(text).substr(0, 32))
                                                        : std::nullopt;
  std::optional<Digest128> values = identity ? parse_digest_hex(std::string_view(text).substr(32)) : std::nullopt;
  if (!values) return r.data_error("invalid value: string, expected 64 lower-case hex digits");
  out.push_back(TemplateObservation{*identity, *values});
  return {};
}

Result<void> read_runs(JsonReader& r, std::optional<ContextRuns>& out) {
  ContextRunList runs;
  ZELPH_TRY(read_array(r, "a sequence", [&](size_t) -> Result<void> {
    ContextRun run;
    std::string kind;
    ZELPH_TRY(read_record(r, kRunSpec, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return read_into(r, kind);
        case 1: return read_into(r, run.text);
        default: return read_into(r, run.bytes);
      }
    }));
    std::optional<TextKind> named = text_kind_named(kind);
    if (!named) return r.data_error(unknown_variant_message(kind, text_kind_names()));
    run.kind = *named;
    // Kept as the gateway writes a run, so that what is exported is what is
    // compared; a run of no word stays empty, and its route is not read in
    // (holds_wordless_run).
    run.text = written_run_text(folded_pattern(run.text));
    // A list past the bound is not kept (the route waits as if it had none);
    // its runs are still read to move on.
    if (runs.size() <= kMaxContextRuns) runs.push_back(std::move(run));
    return {};
  }));
  out = std::move(runs);
  return {};
}

// A list of template candidates, kept within the bounds a route holds
// (what is over them, the oldest first, is not read in).
// (`max_entries` none: the bound of the per-identity and waiting texts.)
Result<void> read_candidates(JsonReader& r, std::vector<TemplateCandidate>& out,
                             std::optional<size_t> max_entries) {
  out.clear();
  ZELPH_TRY(read_array(r, "a sequence", [&](size_t) -> Result<void> {
    TemplateCandidate c;
    std::optional<std::vector<Digest128>> texts;
    ZELPH_TRY(read_record(r, kCandidateSpec, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return read_into(r, c.text);
        case 1: return read_into(r, c.needs_analysis);
        case 2: return read_array(r, "a sequence", [&](size_t) { return read_observation(r, c.observed); });
        case 3: return read_runs(r, c.context);
        case 4: return read_into(r, c.was_served);
        default: {
          texts.emplace();
          return read_array(r, "a sequence", [&](size_t) -> Result<void> {
            ZELPH_TRY_ASSIGN(std::string hex, read_string(r));
            std::optional<Digest128> text = parse_digest_hex(hex);
            if (!text) return r.data_error("invalid value: string, expected 32 lower-case hex digits");
            texts->push_back(*text);
            return {};
          });
        }
      }
    }));
    // Turns stored without their texts (an earlier gateway's) were read
    // under texts no one knows: they agree with no other identity. The
    // turns that stand for a served text or the operator keep theirs.
    for (size_t k = 0; k < c.observed.size(); ++k) {
      TemplateObservation& o = c.observed[k];
      if (texts && texts->size() == c.observed.size()) {
        o.text = (*texts)[k];
      } else if (o.identity != kServedBeforeTurn.identity && o.identity != kTaughtIdentity) {
        o.text = kUnknownText;
      }
    }
    out.push_back(std::move(c));
    return {};
  }));
  if (max_entries) {
    bound_candidates(out, *max_entries);
  } else {
    bound_candidates(out);
  }
  return {};
}

Result<void> read_route_field(JsonReader& r, LearnedRoute& route, size_t field) {
  switch (static_cast<Field>(field)) {
    case kShape: return read_into(r, route.shape);
    case kSlotTypes: return read_slot_types(r, route.slot_types);
    case kTool: return read_into(r, route.tool);
    case kArgsTemplate: return read_into(r, route.args_template);
    case kAnswerTemplate: return read_into(r, route.answer_template);
    case kNeedsAnalysis: return read_into(r, route.needs_analysis);
    case kObservations: return read_into(r, route.observations);
    case kHits: return read_into(r, route.hits);
    case kVector: return read_into(r, route.vector);
    case kScope: {
      ZELPH_TRY_ASSIGN(route.scope, read_u64_or_digits(r));
      return {};
    }
    case kSuccesses: return read_into(r, route.successes);
    case kFailures: return read_into(r, route.failures);
    case kQuarantined: return read_into(r, route.quarantined);
    case kQuarantineReason: return read_into(r, route.quarantine_reason);
    case kTemplateAgreed: return read_into(r, route.template_agreed);
    case kIdentityTemplates: return read_candidates(r, route.identity_templates, std::nullopt);
    case kWaitingTemplates: return read_candidates(r, route.waiting_templates, std::nullopt);
    case kTemplateContext: return read_runs(r, route.template_context);
    case kArgumentContext: return read_runs(r, route.argument_context);
    case kAgreedTemplates: return read_candidates(r, route.agreed_templates, kMaxOlderAgreedTemplates);
    case kRunsVersion: return read_into(r, route.runs_version);
  }
  return {};
}

// A record in array form ('[' at the cursor): the fields in declared order,
// the optional ones only at the end. Over a parsed value, elements beyond the
// last field fail with the length of the array; over text with "trailing
// characters" where the first of them stands.
Result<void> read_positional(JsonReader& r, const JsonRecordSpec& spec, bool over_value,
                             FnRef<Result<void>(size_t)> read_field) {
  ZELPH_TRY(r.begin_array());
  bool first = true;
  const size_t n = spec.fields.size();
  for (size_t i = 0; i < n; ++i) {
    ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
    if (!more) {
      ZELPH_TRY(r.end_array());
      if (!spec.fields[i].required) return {};
      return r.data_error("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.name) +
                          " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
    r.push_index(i);
    ZELPH_TRY(read_field(i));
    r.pop_path();
  }
  if (over_value) {
    size_t len = n;
    while (true) {
      ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
      if (!more) break;
      ZELPH_TRY(r.skip_value());
      ++len;
    }
    ZELPH_TRY(r.end_array());
    if (len > n) return r.data_error("invalid length " + std::to_string(len) + ", expected fewer elements in array");
    return {};
  }
  return r.end_array();
}

Result<void> read_route(JsonReader& r, bool over_value, LearnedRoute& route) {
  route.runs_version = 0;  // none named: an earlier gateway's, unless the route names one
  auto field = [&](size_t i) { return read_route_field(r, route, i); };
  if (r.peek() == '[') return read_positional(r, kRoutePositionalSpec, over_value, field);
  return read_record(r, kRouteSpec, field);
}

// Why `route` cannot be held within the bounds (its texts or slots), or
// none; a vector or template over its bound is dropped instead.
std::optional<std::string> route_over_bounds(const LearnedRoute& route) {
  if (auto why = route_texts_over_bounds(route.shape, route.tool, route.args_template, route.slot_types.size())) {
    return why;
  }
  if (route.quarantine_reason) return route_text_over_bounds("the quarantine reason", *route.quarantine_reason);
  return std::nullopt;
}

// Whether a context run of `route` holds no word (read_runs leaves it
// empty): met by every text were it kept, so the route is not read in.
bool holds_wordless_run(const LearnedRoute& route) {
  auto wordless = [](const std::optional<ContextRuns>& runs) {
    return runs && std::any_of(runs->begin(), runs->end(), [](const ContextRun& run) { return run.text.empty(); });
  };
  if (wordless(route.template_context) || wordless(route.argument_context)) return true;
  for (const auto* list : {&route.identity_templates, &route.waiting_templates, &route.agreed_templates}) {
    for (const TemplateCandidate& c : *list) {
      if (wordless(c.context)) return true;
    }
  }
  return false;
}

// Keeps a route read from a snapshot or an import within the bounds a
// learned one has, so that what the memory writes is what a start reads:
// false when the route is dropped whole.
bool keep_within_bounds(LearnedRoute& route, SnapshotDrops& dropped) {
  if (route_over_bounds(route) || holds_wordless_run(route)) {
    ++dropped.routes;
    return false;
  }
  if (route.answer_template && !template_within_bounds(*route.answer_template)) {
    route.answer_template.reset();
    ++dropped.templates;
  }
  if (route.vector && route.vector->size() > kMaxRouteVectorDims) {
    route.vector.reset();
    ++dropped.vectors;
  }
  // Runs no longer than the text they come from; a list past the bounds is
  // as if not kept (the route's templates or call wait for a turn).
  auto bound_runs = [](std::optional<ContextRuns>& runs, size_t max_text) {
    if (runs && !context_runs_within_bounds(*runs, max_text)) runs.reset();
  };
  bound_runs(route.template_context, kMaxTemplateBytes);
  bound_runs(route.argument_context, route.args_template.size());
  for (auto* list : {&route.identity_templates, &route.waiting_templates, &route.agreed_templates}) {
    for (TemplateCandidate& c : *list) bound_runs(c.context, c.text.size());
  }
  return true;
}

Result<void> read_routes(JsonReader& r, bool over_value, std::vector<LearnedRoute>& out, SnapshotDrops& dropped) {
  return read_array(r, "a sequence", [&](size_t) -> Result<void> {
    LearnedRoute route;
    ZELPH_TRY(read_route(r, over_value, route));
    if (keep_within_bounds(route, dropped)) out.push_back(std::move(route));
    return {};
  });
}

Result<std::vector<LearnedRoute>> read_snapshot(JsonReader& r, bool over_value, SnapshotDrops& dropped) {
  std::vector<LearnedRoute> routes;
  auto field = [&](size_t) { return read_routes(r, over_value, routes, dropped); };
  if (r.peek() == '[') {
    ZELPH_TRY(read_positional(r, kSnapshotSpec, over_value, field));
  } else {
    ZELPH_TRY(read_record(r, kSnapshotSpec, field));
  }
  return routes;
}

// ---- reading a snapshot a window at a time ----

constexpr size_t kReadPiece = size_t{1} << 20;
// A failure this close to the window's end may be a token cut by it.
constexpr size_t kCutMargin = 8;

// The input as the reader sees it: the whole text at once, or the pieces
// of a source read so far, from the first byte still needed on.
class Window {
 public:
  explicit Window(std::string_view whole) : view_(whole) {}
  Window(SnapshotSource& source, uint64_t max_bytes) : source_(&source), max_bytes_(max_bytes) {}

  std::string_view view() const { return view_; }
  bool exhausted() const { return source_ == nullptr || ended_; }
  // Read from a source a piece at a time (not given whole).
  bool streamed() const { return source_ != nullptr; }
  // Set when the source failed.
  const std::optional<Error>& source_error() const { return source_error_; }

  // Drops the bytes before `keep` and reads until the window holds at least
  // `want` bytes from there, or the input ends. Returns how many bytes were
  // dropped. Fails when the source fails or gives more than `max_bytes`.
  Result<size_t> refill(size_t keep, size_t want) {
    buf_.erase(0, keep);
    while (!ended_ && buf_.size() < want) {
      const size_t have = buf_.size();
      const size_t piece = std::max(kReadPiece, want - have);
      buf_.resize(have + piece);
      Result<size_t> got = source_->read(buf_.data() + have, piece);
      if (!got.ok()) {
        buf_.resize(have);
        view_ = buf_;
        source_error_ = got.error();
        return std::move(got).error();
      }
      buf_.resize(have + *got);
      total_ += *got;
      if (*got == 0) ended_ = true;
      if (total_ > max_bytes_) {
        view_ = buf_;
        source_error_.reset();
        return Error("holds more than " + std::to_string(max_bytes_) +
                     " bytes, what a snapshot of routing.learned_routes.max_routes routes may take");
      }
    }
    view_ = buf_;
    return keep;
  }

 private:
  SnapshotSource* source_ = nullptr;
  uint64_t max_bytes_ = 0;
  uint64_t total_ = 0;
  bool ended_ = false;
  std::string buf_;
  std::string_view view_;
  std::optional<Error> source_error_;
};

// A found value as the import's messages name it ("unit value", a string
// with only quotes and backslashes escaped); consumes a scalar.
Result<std::string> body_found_value(JsonReader& r) {
  const int c = r.peek();
  switch (c) {
    case 'n':
      r.eat();
      ZELPH_TRY(r.parse_ident("ull"));
      return std::string("unit value");
    case 't':
    case 'f':
      r.eat();
      ZELPH_TRY(r.parse_ident(c == 't' ? "rue" : "alse"));
      return std::string(c == 't' ? "boolean `true`" : "boolean `false`");
    case '"': {
      ZELPH_TRY_ASSIGN(std::string text, r.parse_string());
      const std::string_view head = quoted_input_head(text);
      std::string out = "string \"";
      for (char ch : head) {
        if (ch == '"' || ch == '\\') out.push_back('\\');
        out.push_back(ch);
      }
      if (head.size() < text.size()) out += "\xE2\x80\xA6";
      out.push_back('"');
      out += quoted_input_length(text);
      return out;
    }
    case '[': return std::string("sequence");
    case '{': return std::string("map");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        ZELPH_TRY_ASSIGN(JsonNumber n, r.parse_number());
        return describe_json_number(n);
      }
      return r.peek_error(c < 0 ? JsonErrorKind::Eof : JsonErrorKind::Syntax,
                          c < 0 ? "EOF while parsing a value" : "expected value");
  }
}

// Reads a snapshot (or an import body) step by step over a Window: a step
// that fails where the window ends is tried again once the window holds
// more, so nothing but the step's own text need be held at once.
class StreamReader {
 public:
  enum class Form {
    Stored,  // the strict snapshot reader: one "routes", only white space after
    Body,    // an import body: the later "routes" counts, nothing after is read
  };

  StreamReader(Window& w, Form form, JsonReaderOptions options)
      : w_(w), r_(w.view(), options), form_(form) {}

  JsonReader& reader() { return r_; }
  // The failure that ended the read.
  const JsonFailure& failure() const { return ended_by_pending_ ? *pending_ : r_.failure(); }

  Result<std::vector<LearnedRoute>> read(SnapshotDrops& dropped) {
    std::vector<LearnedRoute> routes;
    ZELPH_TRY(read_top(routes, dropped));
    if (form_ == Form::Stored) ZELPH_TRY(step([&] { return r_.finish(); }));
    return routes;
  }

 private:
  // Runs `f` from where the reader stands; once more with a larger window
  // when it failed at the window's end and the input goes on.
  template <typename F>
  auto step(F&& f) -> decltype(f()) {
    for (;;) {
      const JsonReader::Mark at = r_.mark();
      auto res = f();
      if (res.ok() && w_.streamed() && r_.offset() - at.pos > kMaxRouteReadBytes) {
        r_.reset_to(at);
        return too_long();
      }
      if (res.ok() || w_.exhausted()) return res;
      const bool cut = r_.failure().kind == JsonErrorKind::Eof || r_.offset() + kCutMargin >= w_.view().size();
      if (!cut) return res;
      const size_t span = w_.view().size() - at.pos;
      r_.reset_to(at);
      if (span > kMaxRouteReadBytes) return too_long();
      // Counted while the bytes are still there: the refill drops them
      // first and may move the rest.
      r_.count_dropped(at.pos);
      Result<size_t> dropped = w_.refill(at.pos, std::min(span + std::max(span, kReadPiece), kMaxRouteReadBytes + 1));
      r_.slide(w_.view(), at.pos);
      if (!dropped.ok()) return std::move(dropped).error();
    }
  }

  Error too_long() {
    return r_.data_error("a route or value of more than " + std::to_string(kMaxRouteReadBytes) +
                         " bytes, over what a route within the bounds takes");
  }

  // The next byte that is no white space; fails only at the input's end.
  Result<int> next_byte() {
    int c = -1;
    ZELPH_TRY(step([&]() -> Result<void> {
      c = r_.peek();
      if (c < 0) return r_.peek_error(JsonErrorKind::Eof, "EOF while parsing a value");
      return {};
    }));
    return c;
  }

  Result<bool> next_element(bool& first) {
    return step([&] {
      const bool was = first;
      auto res = r_.next_element(first);
      if (!res.ok()) first = was;
      return res;
    });
  }

  Result<void> read_top(std::vector<LearnedRoute>& routes, SnapshotDrops& dropped) {
    ZELPH_TRY_ASSIGN(const int c, next_byte());
    if (c == '{') {
      ZELPH_TRY(r_.begin_object());
      bool seen = false;
      bool first = true;
      std::string key;
      for (;;) {
        ZELPH_TRY_ASSIGN(const bool more, step([&] {
          const bool was = first;
          auto res = r_.next_key(first);
          if (!res.ok()) first = was;
          return res;
        }));
        if (!more) break;
        ZELPH_TRY(step([&] { return r_.parse_string_into(key); }));
        if (key == "routes" && seen && form_ == Form::Stored) {
          ZELPH_TRY(next_byte());  // the error stands after the blanks that follow the key
          return r_.data_error("duplicate field `routes`");
        }
        ZELPH_TRY(step([&] { return r_.member_colon(); }));
        if (key == "routes") {
          seen = true;
          routes.clear();
          dropped = SnapshotDrops{};
          r_.push_key("routes");
          const JsonReader::Mark at = r_.mark();
          Result<void> got = read_route_array(routes, dropped);
          if (!got.ok() && form_ == Form::Body && r_.failure().is_data()) {
            // A later "routes" replaces this one, as in the body's JSON
            // value: its failure stands only if none follows. A body is
            // given whole, so the value can be gone over again.
            pending_ = r_.failure();
            pending_error_ = std::move(got).error();
            r_.reset_to(at);
            ZELPH_TRY(step([&] { return r_.skip_value(); }));
            routes.clear();
          } else {
            ZELPH_TRY(std::move(got));
            pending_.reset();
          }
          r_.pop_path();
        } else {
          r_.push_key(key);
          ZELPH_TRY(step([&] { return r_.skip_value(); }));
          r_.pop_path();
        }
      }
      ZELPH_TRY(step([&] { return r_.end_object(); }));
      if (!seen) return r_.data_error("missing field `routes`");
      if (pending_) {
        ended_by_pending_ = true;
        return *pending_error_;
      }
      return {};
    }
    if (c == '[') {
      ZELPH_TRY(r_.begin_array());
      bool first = true;
      ZELPH_TRY_ASSIGN(const bool more, next_element(first));
      if (!more) {
        ZELPH_TRY(step([&] { return r_.end_array(); }));
        return r_.data_error("invalid length 0, expected struct RouteSnapshot with 1 element");
      }
      r_.push_index(0);
      ZELPH_TRY(read_route_array(routes, dropped));
      r_.pop_path();
      if (form_ == Form::Stored) return step([&] { return r_.end_array(); });
      size_t len = 1;
      for (;;) {
        ZELPH_TRY_ASSIGN(const bool further, next_element(first));
        if (!further) break;
        ZELPH_TRY(step([&] { return r_.skip_value(); }));
        ++len;
      }
      ZELPH_TRY(step([&] { return r_.end_array(); }));
      if (len > 1) return r_.data_error("invalid length " + std::to_string(len) + ", expected fewer elements in array");
      return {};
    }
    return invalid_type("struct RouteSnapshot");
  }

  // "invalid type: {found}, expected {expected}" for the value at the cursor.
  Error invalid_type(std::string_view expected) {
    if (form_ == Form::Stored) return step([&]() -> Result<void> { return r_.invalid_type_here(expected); }).error();
    Result<std::string> found = step([&] { return body_found_value(r_); });
    if (!found.ok()) return std::move(found).error();
    return r_.data_error("invalid type: " + *found + ", expected " + std::string(expected));
  }

  Result<void> read_route_array(std::vector<LearnedRoute>& routes, SnapshotDrops& dropped) {
    ZELPH_TRY_ASSIGN(const int c, next_byte());
    if (c != '[') return invalid_type("a sequence");
    ZELPH_TRY(r_.begin_array());
    bool first = true;
    for (size_t index = 0;; ++index) {
      ZELPH_TRY_ASSIGN(const bool more, next_element(first));
      if (!more) break;
      r_.push_index(index);
      LearnedRoute route;
      ZELPH_TRY(step([&] {
        route = LearnedRoute{};
        return read_route(r_, false, route);
      }));
      r_.pop_path();
      // An import holding a run of no word is refused, naming the route; a
      // stored snapshot sets the route aside (keep_within_bounds).
      if (form_ == Form::Body && holds_wordless_run(route)) {
        return r_.data_error("route " + std::to_string(index) + " (tool " + quote_input(route.tool, "`", "`") +
                             ", shape " + quote_input(route.shape, "\"", "\"") +
                             ") holds a context run that holds no word");
      }
      if (keep_within_bounds(route, dropped)) routes.push_back(std::move(route));
    }
    return step([&] { return r_.end_array(); });
  }

  Window& w_;
  JsonReader r_;
  Form form_;
  // Body: the failure of a "routes" value that a later one may replace.
  std::optional<JsonFailure> pending_;
  std::optional<Error> pending_error_;
  bool ended_by_pending_ = false;
};

// A file read with read(2), a piece at a time; the descriptor is the
// caller's.
class FileSource : public SnapshotSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      err = errno;
      return Error(os_error_text(errno));
    }
  }
  int err = 0;

 private:
  int fd_;
};

}  // namespace

bool vector_is_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

void RouteSnapshot::append_route(std::string& out, const LearnedRoute& route) {
  write_route(out, route, ScopeForm::Number, [](std::string& o, float x) { o += format_json_f32(x); });
}

void RouteSnapshot::append_endpoint_route(std::string& out, const LearnedRoute& route) {
  write_route(out, route, ScopeForm::Digits, [](std::string& o, float x) { o += format_json_f32(x); });
}

// The keys, counters and punctuation take under 512 bytes; a text byte
// takes at most 6 escaped ("\u001f"); a slot kind at most 7 ("Text" in
// quotes and a comma); a vector component at most 21 (a float written in
// full below 1e16, a sign, a point and a comma).
size_t RouteSnapshot::route_bytes_bound(const LearnedRoute& r) {
  size_t texts = r.shape.size() + r.tool.size() + r.args_template.size();
  if (r.answer_template) texts += r.answer_template->size();
  if (r.quarantine_reason) texts += r.quarantine_reason->size();
  // A template waiting or served to one identity: its text, its keys and
  // punctuation, and three digests of 32 hex digits (with their quotes and
  // commas) a turn.
  size_t candidates = 0;
  // A context run: its text (no byte of which is escaped) and under 72
  // bytes of keys, kind and bytes.
  auto runs_bytes = [&](const std::optional<ContextRuns>& runs) {
    if (!runs) return;
    candidates += 32;
    for (const ContextRun& run : *runs) candidates += run.text.size() + 72;
  };
  for (const auto* list : {&r.identity_templates, &r.waiting_templates, &r.agreed_templates}) {
    for (const TemplateCandidate& c : *list) {
      texts += c.text.size();
      candidates += 144 + 136 * c.observed.size();
      runs_bytes(c.context);
    }
  }
  runs_bytes(r.template_context);
  runs_bytes(r.argument_context);
  return 512 + 6 * texts + candidates + 7 * r.slot_types.size() + (r.vector ? 21 * r.vector->size() : 0);
}

std::string RouteSnapshot::serialize(const std::vector<LearnedRoute>& routes) {
  std::string out = "{\"routes\":[";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_route(out, routes[i]);
  }
  out += "]}";
  return out;
}

std::vector<boost::json::value> LearnedRoute::serialize(const std::vector<LearnedRoute>& routes) {
  std::vector<boost::json::value> out;
  out.reserve(routes.size());
  for (const LearnedRoute& route : routes) {
    std::string text;
    write_route(text, route, ScopeForm::Digits, [](std::string& o, float x) { append_json_f32(o, x); });
    // The text was just written by us, so it parses.
    auto v = parse_json(text);
    out.push_back(v.ok() ? std::move(v).value() : boost::json::value());
  }
  return out;
}

Result<std::vector<LearnedRoute>> RouteSnapshot::deserialize(std::string_view text, SnapshotDrops* dropped_out) {
  Window window(text);
  StreamReader reader(window, StreamReader::Form::Stored, JsonReaderOptions{});
  SnapshotDrops dropped;
  auto read = reader.read(dropped);
  if (dropped_out != nullptr) *dropped_out = dropped;
  return read;
}

Result<std::vector<LearnedRoute>> RouteSnapshot::read_stream(SnapshotSource& source, SnapshotDrops* dropped_out) {
  Window window(source, std::numeric_limits<uint64_t>::max());
  StreamReader reader(window, StreamReader::Form::Stored, JsonReaderOptions{});
  SnapshotDrops dropped;
  auto read = reader.read(dropped);
  if (dropped_out != nullptr) *dropped_out = dropped;
  return read;
}

Result<std::vector<LearnedRoute>> RouteSnapshot::read_descriptor(int fd, uint64_t max_bytes,
                                                                 SnapshotDrops* dropped_out, int* os_error) {
  *os_error = 0;
  FileSource source(fd);
  Window window(source, max_bytes);
  StreamReader reader(window, StreamReader::Form::Stored, JsonReaderOptions{});
  SnapshotDrops dropped;
  auto read = reader.read(dropped);
  if (dropped_out != nullptr) *dropped_out = dropped;
  if (!read.ok() && window.source_error()) {
    *os_error = source.err;
    return *window.source_error();
  }
  return read;
}

Result<std::vector<LearnedRoute>> read_route_list(std::string_view body, JsonFailure& failure, SnapshotDrops* dropped_out) {
  Window window(body);
  JsonReaderOptions options;
  options.trailing = JsonTrailing::Ignore;
  StreamReader reader(window, StreamReader::Form::Body, options);
  SnapshotDrops dropped;
  auto read = reader.read(dropped);
  if (dropped_out != nullptr) *dropped_out = dropped;
  if (!read.ok()) {
    failure = reader.failure();
    if (failure.is_data()) {
      failure.line = 0;
      failure.column = 0;
      return Error(failure.message);
    }
  }
  return read;
}

Result<std::vector<LearnedRoute>> RouteSnapshot::deserialize_value(const boost::json::value& value) {
  SnapshotDrops dropped;
  return read_from_value(value, [&dropped](JsonReader& rr) { return read_snapshot(rr, true, dropped); });
}

void sort_routes_by_hits(std::vector<LearnedRoute>& routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const LearnedRoute& a, const LearnedRoute& b) { return a.hits > b.hits; });
}

}  // namespace zelph
