#include "learn/route_memory.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "learn/question_data.hpp"
#include "learn/route_bounds.hpp"
#include "util/duration.hpp"
#include "util/hash.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/random_hash.hpp"
#include "util/saturating.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Routes the tables have room for from the start (see the constructor).
constexpr uint64_t kRoomMadeAhead = uint64_t{1} << 17;
// The filled arguments of a match are at most the template, this many times
// the question's values, and this slack.
constexpr size_t kFilledValuesFactor = 4;
constexpr size_t kFilledArgumentsSlack = size_t{64} << 10;

// Counters never wrap: an imported count may already be close to the top.
void bump(uint64_t& counter) {
  if (counter != std::numeric_limits<uint64_t>::max()) ++counter;
}

std::string number_text(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return format_json_f64(v.get_double());
}

// Calls fn(leaf) for every string and number in document order.
template <typename Value, typename F>
void walk_leaves(Value& v, F& fn) {
  if (v.is_object()) {
    for (auto& member : v.as_object()) walk_leaves(member.value(), fn);
  } else if (v.is_array()) {
    for (auto& element : v.as_array()) walk_leaves(element, fn);
  } else if (v.is_string() || v.is_number()) {
    fn(v);
  }
}

// The agreement lists and shared template of `route`, for observe_template.
RouteTemplates templates_of(LearnedRoute& route) {
  return RouteTemplates{&route.answer_template,    &route.needs_analysis,    &route.template_agreed,
                        &route.identity_templates, &route.waiting_templates, &route.template_context,
                        &route.agreed_templates};
}

// A template stored without the agreed mark or without its context runs
// (by a gateway that did not keep them, or edited by hand) waits for turns
// like a new one: the turns that agreed on it are not known to have written
// only what every requester writes. It waits as the newest text, marked as
// served before, so that the bound on the waiting texts drops every other
// first, now and as new texts come: a template that was served is not lost
// to an upgrade; one that was served to every requester keeps that as a
// turn (kServedBeforeTurn), so that the next turn writing it brings it
// back. Runs computed by another comparison (runs_version) are dropped
// first, with the turns counted for the route's texts (their identities
// were another rule's too). A route stored without the runs of
// its arguments needs none when no constant stands in them. What was served
// and now waits is counted in `waiting`.
void unmarked_template_waits(LearnedRoute& route, WaitingForTurns* waiting = nullptr) {
  const bool other_comparison = route.runs_version != kContextRunsVersion;
  if (other_comparison) {
    // Computed by another comparison: as if not kept. The turns counted
    // for its texts were counted under identities of another rule too.
    for (auto* list : {&route.identity_templates, &route.waiting_templates, &route.agreed_templates}) {
      for (TemplateCandidate& c : *list) c.observed.clear();
    }
    bool held = route.template_context || route.argument_context;
    route.template_context.reset();
    route.argument_context.reset();
    for (auto* list : {&route.identity_templates, &route.waiting_templates, &route.agreed_templates}) {
      for (TemplateCandidate& c : *list) {
        held = held || c.context;
        c.context.reset();
      }
    }
    route.runs_version = kContextRunsVersion;
    if (waiting != nullptr && held) ++waiting->recomputed;
  }
  if (!route.argument_context && constant_argument_texts(route.args_template).empty()) {
    route.argument_context.emplace();
  }
  if (waiting != nullptr && !route.argument_context) ++waiting->routes;
  for (TemplateCandidate& c : route.waiting_templates) {
    if (!c.context) std::erase_if(c.observed, [](const TemplateObservation& o) { return o != kServedBeforeTurn; });
  }
  // An identity's text without its runs waits again, from no turn.
  std::vector<TemplateCandidate> unknown;
  std::erase_if(route.identity_templates, [&](TemplateCandidate& c) {
    if (c.context) return false;
    unknown.push_back(TemplateCandidate{std::move(c.text), c.needs_analysis, {}, std::nullopt, true});
    return true;
  });
  // A text that was served to every requester keeps that as one turn: the
  // next turn that writes it brings it back.
  std::erase_if(route.agreed_templates, [&](TemplateCandidate& c) {
    if (c.context && route.template_agreed) return false;
    unknown.push_back(TemplateCandidate{std::move(c.text), c.needs_analysis, {kServedBeforeTurn}, std::nullopt, true});
    return true;
  });
  if (route.answer_template && (!route.template_agreed || !route.template_context)) {
    unknown.push_back(TemplateCandidate{
        std::move(*route.answer_template), route.needs_analysis, {kServedBeforeTurn}, std::nullopt, true});
    route.answer_template.reset();
    route.needs_analysis = false;
    route.template_agreed = false;
    route.template_context.reset();
  }
  if (waiting != nullptr) waiting->templates += unknown.size();
  route.waiting_templates.insert(route.waiting_templates.end(), std::make_move_iterator(unknown.begin()),
                                 std::make_move_iterator(unknown.end()));
  if (!route.answer_template) route.template_agreed = false;
  bound_candidates(route.waiting_templates);
}

// Non-overlapping occurrences, left to right.
size_t count_occurrences(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// Cosine similarity in 64-bit floats; 0 for different or zero lengths and
// for a zero vector. NaN components give NaN, which no threshold accepts.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

bool same_kinds(const std::vector<SlotType>& kinds, const std::vector<SlotSpan>& spans) {
  if (kinds.size() != spans.size()) return false;
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] != spans[i].kind) return false;
  }
  return true;
}


}  // namespace

namespace {

// The spans that may stay literal in a route's shape when they feed no
// argument (the name of "the EU office", the 5 of "the top 5 hotels"): a
// look-up tries the question with them kept literal. Every other span is a
// slot of every list.
bool may_stay_literal(SlotType kind) { return kind == SlotType::Text || kind == SlotType::Num; }

// Every non-empty subset of `of`, fewer first, the earlier ones first among
// subsets of as many. At most 2^kMaxLiteralSpans - 1 of them.
std::vector<std::vector<size_t>> subsets_of(const std::vector<size_t>& of) {
  std::vector<std::vector<size_t>> out;
  for (uint32_t set = 1; set < (uint32_t{1} << of.size()); ++set) {
    std::vector<size_t> subset;
    for (size_t t = 0; t < of.size(); ++t) {
      if (((set >> t) & 1u) != 0) subset.push_back(of[t]);
    }
    out.push_back(std::move(subset));
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() < b.size() : a < b; });
  return out;
}

// The sets of spans (indices, ascending) a look-up keeps literal, in the
// order it tries them; see lookup_span_lists.
std::vector<std::vector<size_t>> literal_sets(const std::vector<SlotSpan>& spans) {
  std::vector<size_t> pool, texts, numbers;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (!may_stay_literal(spans[i].kind)) continue;
    pool.push_back(i);
    (spans[i].kind == SlotType::Text ? texts : numbers).push_back(i);
  }
  if (pool.size() <= kMaxLiteralSpans) return subsets_of(pool);
  // Too many to try each: names as few at a time as there are few of them
  // (else all at once), and every number literal or none.
  std::vector<std::vector<size_t>> sets =
      texts.size() <= kMaxLiteralSpans ? subsets_of(texts) : std::vector<std::vector<size_t>>{texts};
  if (texts.empty()) sets.clear();
  if (numbers.empty()) return sets;
  const size_t name_sets = sets.size();
  sets.push_back(numbers);
  for (size_t s = 0; s < name_sets; ++s) {
    std::vector<size_t> both;
    std::merge(sets[s].begin(), sets[s].end(), numbers.begin(), numbers.end(), std::back_inserter(both));
    sets.push_back(std::move(both));
  }
  return sets;
}

}  // namespace

std::vector<std::vector<SlotSpan>> lookup_span_lists(const std::vector<SlotSpan>& spans) {
  std::vector<std::vector<SlotSpan>> lists;
  lists.push_back(spans);
  for (const std::vector<size_t>& literal : literal_sets(spans)) {
    std::vector<SlotSpan> list;
    size_t l = 0;  // position in `literal`
    for (size_t i = 0; i < spans.size(); ++i) {
      if (l < literal.size() && literal[l] == i) {
        ++l;
        continue;
      }
      list.push_back(spans[i]);
    }
    lists.push_back(std::move(list));
  }
  return lists;
}

std::optional<std::string> unreachable_route(const std::vector<SlotSpan>& spans,
                                             const std::vector<size_t>& slot_spans) {
  std::vector<bool> is_slot(spans.size(), false);
  for (size_t i : slot_spans) {
    if (i < spans.size()) is_slot[i] = true;
  }
  std::vector<size_t> literal;
  for (size_t i = 0; i < spans.size(); ++i) {
    if (is_slot[i]) continue;
    if (!may_stay_literal(spans[i].kind)) {
      return "the question's " + std::string(slot_type_name(spans[i].kind)) + " '" + spans[i].text +
             "' feeds no argument, and a look-up keeps only names and numbers literal";
    }
    literal.push_back(i);
  }
  if (literal.empty()) return std::nullopt;
  const std::vector<std::vector<size_t>> sets = literal_sets(spans);
  if (std::find(sets.begin(), sets.end(), literal) != sets.end()) return std::nullopt;
  return "the question has more than " + std::to_string(kMaxLiteralSpans) +
         " names and numbers and only some of them feed an argument; a look-up keeps all or none of its names, "
         "and all or none of its numbers, literal";
}

uint64_t route_key(uint64_t scope, std::string_view shape) {
  std::string text = std::to_string(scope);
  text.push_back('\x01');
  text.append(shape);
  return stable_hash_str(text);
}

std::string slot_placeholder_text(size_t n) { return "{{s" + std::to_string(n) + "}}"; }

std::vector<std::string> collect_argument_leaves(const boost::json::value& value) {
  std::vector<std::string> out;
  auto collect = [&out](const boost::json::value& leaf) {
    if (leaf.is_string()) {
      out.emplace_back(leaf.get_string().data(), leaf.get_string().size());
    } else {
      out.push_back(number_text(leaf));
    }
  };
  walk_leaves(value, collect);
  return out;
}

size_t LearnedRouteMemory::KeyHash::operator()(uint64_t key) const {
  // Route keys come from a hash whose keys are public, so the buckets use
  // this process's own random keys.
  const auto& k = process_hash_keys();
  SipHasher h(k[0], k[1], 1, 3);
  h.write_u64(key);
  return static_cast<size_t>(h.finish());
}

SlotBinding bind_slots(const std::vector<SlotSpan>& spans, const std::vector<std::string>& leaves,
                       size_t* texts_compared) {
  // Equal ignoring ASCII case is equal once lower-cased, so the leaves fall
  // into classes of one lower-cased text: the first span of a class claims
  // all of its leaves, and a later span of it none.
  struct CountedEqual {
    size_t* compared;
    bool operator()(const std::string& a, const std::string& b) const {
      if (compared != nullptr) ++*compared;
      return a == b;
    }
  };
  std::unordered_map<std::string, size_t, RandomStringHash, CountedEqual> class_of(
      leaves.size(), RandomStringHash{}, CountedEqual{texts_compared});
  std::vector<size_t> class_slot;  // per class, the slot that claimed it
  std::vector<size_t> leaf_class(leaves.size());
  for (size_t k = 0; k < leaves.size(); ++k) {
    auto [it, fresh] = class_of.try_emplace(ascii_lower(leaves[k]), class_slot.size());
    if (fresh) class_slot.push_back(SlotBinding::kUnclaimed);
    leaf_class[k] = it->second;
  }

  SlotBinding out;
  for (size_t i = 0; i < spans.size(); ++i) {
    auto it = class_of.find(ascii_lower(spans[i].text));
    if (it == class_of.end()) continue;
    size_t& slot = class_slot[it->second];
    if (slot == SlotBinding::kUnclaimed) slot = out.slot_spans.size();
    out.slot_spans.push_back(i);
  }
  out.claimed_by.reserve(leaves.size());
  for (size_t k = 0; k < leaves.size(); ++k) out.claimed_by.push_back(class_slot[leaf_class[k]]);
  return out;
}

std::optional<std::string> fill_args_template(std::string_view args_template, const std::vector<SlotSpan>& spans) {
  std::vector<std::string> literals;
  literals.reserve(spans.size());
  size_t values_bytes = 0;
  for (const SlotSpan& span : spans) {
    std::string literal;
    append_json_string(literal, span.text);
    values_bytes += literal.size();
    literals.push_back(std::move(literal));
  }
  // A template may name one slot in many places; filled with a long value
  // that would multiply the question's size. Past this bound it is no match.
  const size_t limit = args_template.size() + kFilledValuesFactor * values_bytes + kFilledArgumentsSlack;
  constexpr std::string_view kOpen = "{{s";
  std::string out;
  out.reserve(args_template.size());
  size_t copied = 0;  // the template before this is in `out`
  size_t from = 0;  // where the next placeholder may start
  for (size_t open = args_template.find(kOpen); open != std::string_view::npos;
       open = args_template.find(kOpen, from)) {
    from = open + 1;
    // "{{s", a slot number as slot_placeholder_text writes it, "}}".
    const size_t digits = open + kOpen.size();
    size_t end = digits;
    while (end < args_template.size() && args_template[end] >= '0' && args_template[end] <= '9') ++end;
    if (end == digits || (end - digits > 1 && args_template[digits] == '0')) continue;
    if (args_template.substr(end, 2) != "}}") continue;
    size_t slot = 0;
    const auto parsed = std::from_chars(args_template.data() + digits, args_template.data() + end, slot);
    if (parsed.ec != std::errc() || slot >= literals.size()) continue;
    end += 2;
    const std::string& literal = literals[slot];
    if (out.size() + (open - copied) + literal.size() > limit) return std::nullopt;
    const bool whole = open > copied && args_template[open - 1] == '"' && end < args_template.size() &&
                       args_template[end] == '"';
    if (whole) {
      out.append(args_template.substr(copied, open - 1 - copied));
      out.append(literal);
      copied = end + 1;
    } else {
      out.append(args_template.substr(copied, open - copied));
      out.append(std::string_view(literal).substr(1, literal.size() - 2));
      copied = end;
    }
    from = copied;
  }
  out.append(args_template.substr(copied));
  return out;
}

LearnedRouteMemory::LearnedRouteMemory(LearnedRouteSettings settings, const Clock& clock)
    : settings_(std::move(settings)), clock_(clock) {
  // Growing a hash table rehashes every entry at once, under the lock: at
  // 40,000 routes that held every request for over 10 ms in the middle of
  // an import. Room for the routes the memory is kept to is made now (8
  // bytes a route for each table), up to a bound; only a memory larger than
  // that still grows under the lock.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(settings_.max_routes, kRoomMadeAhead));
  routes_.reserve(room);
  changed_.reserve(room);
}

bool LearnedRouteMemory::expired(const LearnedRoute& route, MonoTime now) const {
  if (route.created_at >= now) return false;
  return now - route.created_at >= duration_from_secs(settings_.ttl_secs);
}

namespace {

// The learning steps of a LearnStaging, per thread; the innermost first.
thread_local LearnStaging* t_staging = nullptr;

// Routes copied or applied per hold of the memory lock by the bulk calls: a
// few hundred microseconds of work at most, so matching never waits long.
// Each hold lets in the requests that came meanwhile before the next one
// (GroupLockHold): the lock alone would let the bulk call take it straight
// back from a waiter that is only waking up, for the whole list.
constexpr size_t kPerLockHold = 128;

}  // namespace

LearnStaging::LearnStaging(LearnedRouteMemory& memory) : memory_(&memory), outer_(t_staging) { t_staging = this; }

LearnStaging::~LearnStaging() {
  if (active_) t_staging = outer_;
}

std::vector<PreparedLearn> LearnStaging::take() {
  if (active_) {
    t_staging = outer_;
    active_ = false;
  }
  return std::move(steps_);
}

namespace {

// The leaves of `arguments` that no slot of `question` fills, as `learn`
// binds them; none when the arguments are not JSON.
std::optional<std::vector<std::string>> constant_leaves(std::string_view question,
                                                        const std::vector<std::string>& vocab,
                                                        std::string_view arguments) {
  auto args = parse_json(arguments);
  if (!args.ok()) return std::nullopt;
  const std::vector<std::string> leaves = collect_argument_leaves(*args);
  const SlotBinding binding = bind_slots(scan_slots(question, vocab), leaves);
  std::vector<std::string> constants;
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (binding.claimed_by[i] == SlotBinding::kUnclaimed) constants.push_back(leaves[i]);
  }
  return constants;
}

}  // namespace

std::optional<ContextRuns> argument_context_runs(const RequestTexts& texts, std::string_view question,
                                                 const std::vector<std::string>& vocab, std::string_view arguments) {
  if (!texts.complete()) return std::nullopt;
  std::optional<std::vector<std::string>> constants = constant_leaves(question, vocab, arguments);
  if (!constants) return std::nullopt;
  return find_context_runs(*constants, texts);
}

std::optional<ContextRuns> question_argument_context(std::string_view question, const std::vector<std::string>& vocab,
                                                     std::string_view arguments) {
  std::optional<std::vector<std::string>> constants = constant_leaves(question, vocab, arguments);
  if (!constants) return std::nullopt;
  RequestTexts texts;
  texts.set_question(question);
  if (!texts.complete()) return std::nullopt;
  ContextRuns runs = find_context_runs(*constants, texts);
  const WordSet written = words_of_runs(runs);
  for (const std::string& constant : *constants) {
    for (const std::string& word : normalised_words(constant)) {
      if (!written.contains(word)) return std::nullopt;
    }
  }
  return runs;
}

std::optional<PreparedLearn> LearnedRouteMemory::prepare_learn(uint64_t scope, std::string_view question,
                                                               std::string_view tool, std::string_view arguments,
                                                               std::optional<std::string> answer_template,
                                                               bool needs_analysis,
                                                               std::optional<std::vector<float>> vector,
                                                               const std::vector<std::string>& declared,
                                                               std::optional<TemplateObservation> observed,
                                                               LearnContext context) const {
  auto parsed = parse_json(arguments);
  if (!parsed.ok()) return std::nullopt;
  boost::json::value args = std::move(parsed).value();

  const std::vector<SlotSpan> spans = scan_slots(question, settings_.vocab);
  const std::vector<std::string> leaves = collect_argument_leaves(args);

  const SlotBinding binding = bind_slots(spans, leaves);
  const std::vector<size_t>& claimed_by = binding.claimed_by;
  std::vector<SlotSpan> route_spans;
  route_spans.reserve(binding.slot_spans.size());
  for (size_t i : binding.slot_spans) route_spans.push_back(spans[i]);
  if (route_spans.empty()) return std::nullopt;
  // A route keyed on a shape no look-up computes would be learned and never
  // served.
  if (unreachable_route(spans, binding.slot_spans)) return std::nullopt;
  // What stays constant is replayed to everyone whose question has this
  // shape: it must not be the asker's own data. A name the learner's texts
  // wrote is replayed only where the requester's write it too.
  const WordSet context_words = context.arguments ? words_of_runs(*context.arguments) : WordSet{};
  if (argument_data_outside_question(args, spans, question_data(question, spans), declared,
                                     context.arguments ? &context_words : nullptr)) {
    return std::nullopt;
  }

  size_t leaf_no = 0;
  auto substitute = [&](boost::json::value& leaf) {
    const size_t slot = claimed_by[leaf_no++];
    if (slot != SlotBinding::kUnclaimed) leaf = boost::json::string(slot_placeholder_text(slot));
  };
  walk_leaves(args, substitute);

  PreparedLearn step;
  step.args_template = write_json(args, JsonStyle::Compact);
  // Without the learner's texts, a call of no constant still needs no runs.
  step.arguments_partial = !context.arguments || context.question_only;
  step.argument_context = std::move(context.arguments);
  if (!step.argument_context && constant_argument_texts(step.args_template).empty()) step.argument_context.emplace();
  step.template_context = std::move(context.answer_template);
  step.shape = shape_of(question, route_spans);
  step.slot_types.reserve(route_spans.size());
  for (const SlotSpan& s : route_spans) step.slot_types.push_back(s.kind);
  step.scope = scope;
  step.key = route_key(scope, step.shape);
  step.tool = std::string(tool);
  step.answer_template = std::move(answer_template);
  step.needs_analysis = needs_analysis;
  step.observed = observed;
  // Held only within the route bounds, so that every snapshot the memory
  // writes is one a start reads back.
  if (route_texts_over_bounds(step.shape, step.tool, step.args_template, step.slot_types.size())) return std::nullopt;
  if (vector && vector_is_finite(*vector) && vector->size() <= kMaxRouteVectorDims) step.vector = std::move(vector);
  return step;
}

std::optional<std::string> LearnedRouteMemory::learn(uint64_t scope, std::string_view question, std::string_view tool,
                                                     std::string_view arguments,
                                                     std::optional<std::string> answer_template, bool needs_analysis,
                                                     std::optional<std::vector<float>> vector,
                                                     const std::vector<std::string>& declared,
                                                     std::optional<TemplateObservation> observed,
                                                     LearnContext context) {
  std::optional<PreparedLearn> step = prepare_learn(scope, question, tool, arguments, std::move(answer_template),
                                                    needs_analysis, std::move(vector), declared, observed,
                                                    std::move(context));
  if (!step) return std::nullopt;
  std::string shape = step->shape;
  for (LearnStaging* s = t_staging; s != nullptr; s = s->outer_) {
    if (s->memory_ == this) {
      s->steps_.push_back(std::move(*step));
      return shape;
    }
  }
  std::lock_guard lk(mu_);
  apply_learned_locked(*step, clock_.now());
  return shape;
}

void LearnedRouteMemory::apply_learned(std::vector<PreparedLearn> steps) {
  for (size_t at = 0; at < steps.size();) {
    const size_t end = std::min(steps.size(), at + kPerLockHold);
    GroupLockHold hold(mu_);
    const MonoTime now = clock_.now();
    for (; at < end; ++at) apply_learned_locked(steps[at], now);
  }
}

LearnedRouteMemory::RouteMap::iterator LearnedRouteMemory::insert_locked(uint64_t key, LearnedRoute route) {
  // A key whose removal is still to be copied may be in the mirror.
  const bool pending = changed_.contains(key);
  by_rank_.emplace(route.hits, route.observations, key);
  by_age_.emplace(route.created_at, key);
  auto it = routes_.emplace(key, Held{std::move(route), pending}).first;
  changed_locked(key);
  return it;
}

void LearnedRouteMemory::erase_locked(RouteMap::iterator it) {
  const uint64_t key = it->first;
  const LearnedRoute& r = it->second.route;
  by_rank_.erase(Rank{r.hits, r.observations, key});
  by_age_.erase({r.created_at, key});
  // The mirror must drop the key only when it may hold it.
  if (it->second.in_mirror) {
    changed_.insert(key);
  } else {
    changed_.erase(key);
  }
  if (auto u = unstored_.find(key); u != unstored_.end()) {
    unstored_by_change_.erase(u->second);
    unstored_.erase(u);
  }
  routes_.erase(it);
}

void LearnedRouteMemory::unstored_locked(uint64_t key) {
  auto [u, fresh] = unstored_.try_emplace(key, 0);
  if (!fresh) unstored_by_change_.erase(u->second);
  u->second = ++changes_;
  unstored_by_change_.emplace(changes_, key);
}

void LearnedRouteMemory::set_counts_locked(RouteMap::iterator it, uint64_t hits, uint64_t observations) {
  LearnedRoute& r = it->second.route;
  if (r.hits != hits || r.observations != observations) {
    by_rank_.erase(Rank{r.hits, r.observations, it->first});
    r.hits = hits;
    r.observations = observations;
    by_rank_.emplace(hits, observations, it->first);
  }
  changed_locked(it->first);
}

void LearnedRouteMemory::purge_expired_locked(MonoTime now) {
  // Oldest first: once one is young enough, so are all after it.
  while (!by_age_.empty()) {
    auto oldest = by_age_.begin();
    auto it = routes_.find(oldest->second);
    if (it == routes_.end()) {
      by_age_.erase(oldest);  // never left behind by erase_locked; kept as a guard
      continue;
    }
    if (!expired(it->second.route, now)) break;
    erase_locked(it);
  }
}

bool LearnedRouteMemory::evict_one_locked(std::optional<uint64_t> keep) {
  for (auto r = by_rank_.begin(); r != by_rank_.end(); ++r) {
    const uint64_t key = std::get<2>(*r);
    if (keep && key == *keep) continue;
    erase_locked(routes_.find(key));
    return true;
  }
  return false;
}

void LearnedRouteMemory::apply_learned_locked(PreparedLearn& step, MonoTime now) {
  purge_expired_locked(now);
  const uint64_t key = step.key;
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    LearnedRoute fresh;
    fresh.shape = step.shape;
    fresh.slot_types = std::move(step.slot_types);
    fresh.scope = step.scope;
    fresh.observations = 1;
    fresh.created_at = now;
    it = insert_locked(key, std::move(fresh));
  } else {
    uint64_t observations = it->second.route.observations;
    bump(observations);
    set_counts_locked(it, it->second.route.hits, observations);
  }
  LearnedRoute& route = it->second.route;
  // A turn learned without the learner's texts knows less of where the
  // constants came from than the turns that taught the same arguments.
  const bool keep_runs =
      step.arguments_partial && route.argument_context && route.args_template == step.args_template;
  route.tool = std::move(step.tool);
  route.args_template = std::move(step.args_template);
  if (!keep_runs) route.argument_context = std::move(step.argument_context);
  if (step.answer_template && step.observed) {
    observe_template(templates_of(route), std::move(*step.answer_template), step.needs_analysis, *step.observed,
                     std::move(step.template_context), taught_values());
  } else if (step.answer_template) {
    const bool held_has_more = route.answer_template && route.template_agreed &&
                               count_occurrences(*route.answer_template, "{{") >
                                   count_occurrences(*step.answer_template, "{{");
    if (!held_has_more) {
      // The operator's: no one's words.
      route.answer_template = std::move(step.answer_template);
      route.needs_analysis = step.needs_analysis;
      route.template_agreed = true;
      route.template_context.emplace();
    }
  }
  if (step.vector) route.vector = std::move(step.vector);
  changed_locked(key);
  unstored_locked(key);
  bump(learned_);

  // The route just learned is never the one to go: were it removed, a full
  // memory would keep nothing new until held routes expire.
  if (routes_.size() > settings_.max_routes) evict_one_locked(key);
}

bool LearnedRouteMemory::observe_route_template(uint64_t key, std::string text, bool needs_analysis,
                                                const TemplateObservation& seen, ContextRuns context) {
  std::lock_guard lk(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return false;
  // An agreement reached is lost with the process until a persist stores it.
  if (observe_template(templates_of(it->second.route), std::move(text), needs_analysis, seen, std::move(context),
                       taught_values())) {
    unstored_locked(key);
  }
  changed_locked(key);
  return true;
}

void LearnedRouteMemory::unserve(uint64_t key) {
  std::lock_guard lk(mu_);
  if (served_ > 0) --served_;
  if (auto it = routes_.find(key); it != routes_.end() && it->second.route.hits > 0) {
    set_counts_locked(it, it->second.route.hits - 1, it->second.route.observations);
  }
  bump(rejected_shape_);
}

namespace {

// Whether every constant of `match`'s arguments template that reads as data
// is one `declared_of` names, or a name its context runs hold (served only
// where the requester writes them): the constants are the route's own,
// whatever the question; its placeholders are the asker's values.
bool constants_declared(const RouteMatch& match, const LearnedRouteMemory::DeclaredOf& declared_of) {
  auto args = parse_json(match.arguments);
  const WordSet& context_words = words_of_runs(match.argument_context);
  return args.ok() &&
         !argument_data_outside_question(*args, {}, QuestionData{}, declared_of(match.tool, *args), &context_words);
}

}  // namespace

std::optional<RouteMatch> LearnedRouteMemory::match_request(uint64_t scope, std::string_view question,
                                                            const std::vector<float>* embedding,
                                                            const DeclaredOf* declared_of, bool* declined,
                                                            const TurnIdentity* identity) {
  // The lists of lookup_span_lists: all spans first, whose shape is the
  // only one worked out before the first look-up; the others' shapes only
  // when it does not match exactly.
  std::vector<SlotSpan> all_spans = scan_slots(question, settings_.vocab);
  const bool had_spans = !all_spans.empty();
  const bool has_literal = std::any_of(all_spans.begin(), all_spans.end(),
                                       [](const SlotSpan& s) { return may_stay_literal(s.kind); });
  const bool has_text = std::any_of(all_spans.begin(), all_spans.end(),
                                    [](const SlotSpan& s) { return s.kind == SlotType::Text; });
  const uint64_t first_key = route_key(scope, shape_of(question, all_spans));
  std::vector<std::vector<SlotSpan>> lists;
  std::vector<uint64_t> keys;
  auto prepare_others = [&] {
    if (!lists.empty()) return;
    lists = lookup_span_lists(all_spans);
    keys.reserve(lists.size());
    keys.push_back(first_key);
    for (size_t i = 1; i < lists.size(); ++i) keys.push_back(route_key(scope, shape_of(question, lists[i])));
  };

  RouteMatch match;
  size_t matched_list = 0;
  {
    std::unique_lock lk(mu_);
    const MonoTime now = clock_.now();
    auto servable = [&](const LearnedRoute& r, const std::vector<SlotSpan>& list) {
      return !r.quarantined && !expired(r, now) && r.observations >= settings_.min_observations &&
             r.argument_context && same_kinds(r.slot_types, list);
    };

    RouteMap::iterator found = routes_.end();
    if (auto it = routes_.find(first_key); it != routes_.end() && servable(it->second.route, all_spans)) {
      found = it;
    }
    if (found == routes_.end() && (has_literal || embedding != nullptr)) {
      // Worked out without the lock; what the other lists find is looked up
      // as it stands then.
      lk.unlock();
      prepare_others();
      lk.lock();
      for (size_t i = 1; i < lists.size() && found == routes_.end(); ++i) {
        if (auto it = routes_.find(keys[i]); it != routes_.end() && servable(it->second.route, lists[i])) {
          found = it;
          matched_list = i;
        }
      }
    }
    if (found == routes_.end() && embedding != nullptr) {
      // The similarity pass weighs the question with all its spans and with
      // every name literal (its numbers slots): a number kept literal is
      // served only to the same number, which a similar shape does not tell.
      std::vector<size_t> similar_lists{0};
      if (has_text) {
        const auto names = static_cast<size_t>(std::count_if(
            all_spans.begin(), all_spans.end(), [](const SlotSpan& s) { return s.kind == SlotType::Text; }));
        for (size_t i = 1; i < lists.size(); ++i) {
          const bool no_name = std::none_of(lists[i].begin(), lists[i].end(),
                                            [](const SlotSpan& s) { return s.kind == SlotType::Text; });
          if (no_name && lists[i].size() + names == all_spans.size()) {
            similar_lists.push_back(i);
            break;
          }
        }
      }
      double best = 0;
      for (size_t i : similar_lists) {
        for (auto entry = routes_.begin(); entry != routes_.end(); ++entry) {
          const LearnedRoute& r = entry->second.route;
          if (!r.vector || r.scope != scope || !servable(r, lists[i])) continue;
          const double sim = cosine(*embedding, *r.vector);
          if (!(sim >= settings_.min_similarity)) continue;  // NaN fails here
          if (found == routes_.end() || sim > best) {
            found = entry;
            best = sim;
            matched_list = i;
          }
        }
      }
      if (found != routes_.end()) match.similarity = best;
    }
    if (found == routes_.end()) {
      if (had_spans) bump(rejected_shape_);
      return std::nullopt;
    }
    LearnedRoute& route = found->second.route;
    uint64_t hits = route.hits;
    bump(hits);
    set_counts_locked(found, hits, route.observations);
    bump(served_);
    match.tool = route.tool;
    match.arguments = route.args_template;
    match.shape = route.shape;
    match.key = found->first;
    match.argument_context = *route.argument_context;
    if (identity != nullptr) {
      // The texts served to this requester are the most recently served:
      // the bound on the list drops the least recent first.
      std::stable_partition(route.identity_templates.begin(), route.identity_templates.end(),
                            [&](const TemplateCandidate& c) { return !served_to(c, *identity); });
    }
    std::vector<ServedTemplate> served =
        templates_for_identity(route.answer_template, route.needs_analysis, route.template_agreed,
                               route.template_context, route.agreed_templates, route.identity_templates, identity);
    // What the requester is not served: a model answer it renders is a turn
    // for it.
    for (const auto* list : {&route.waiting_templates, &route.identity_templates}) {
      for (auto c = list->rbegin(); c != list->rend(); ++c) {
        const bool served_here = std::any_of(served.begin(), served.end(),
                                             [&](const ServedTemplate& t) { return t.text == c->text; });
        if (!served_here) match.held_texts.push_back(c->text);
      }
    }
    if (!served.empty()) {
      match.answer_template = std::move(served.front().text);
      match.needs_analysis = served.front().needs_analysis;
      match.template_context = std::move(served.front().context);
      match.more_templates.assign(std::make_move_iterator(served.begin() + 1),
                                  std::make_move_iterator(served.end()));
    } else {
      match.template_waits = !route.waiting_templates.empty() || !route.identity_templates.empty();
    }
  }

  std::optional<std::string> filled;
  if (declared_of == nullptr || constants_declared(match, *declared_of)) {
    filled = fill_args_template(match.arguments, matched_list == 0 ? all_spans : lists[matched_list]);
  } else if (declined != nullptr) {
    *declined = true;
  }
  if (!filled) {
    // Not served after all: take back what the hit counted.
    unserve(match.key);
    return std::nullopt;
  }
  match.arguments = std::move(*filled);
  return match;
}

size_t LearnedRouteMemory::quarantine_shape(std::string_view shape, const std::string& reason) {
  std::lock_guard lk(mu_);
  size_t marked = 0;
  for (auto& [key, held] : routes_) {
    if (held.route.shape != shape) continue;
    held.route.quarantined = true;
    held.route.quarantine_reason = reason;
    changed_locked(key);
    ++marked;
  }
  return marked;
}

std::optional<std::string> LearnedRouteMemory::record_outcome(uint64_t key, bool success, uint32_t threshold) {
  std::lock_guard lk(mu_);
  auto it = routes_.find(key);
  if (it == routes_.end()) return std::nullopt;
  LearnedRoute& route = it->second.route;
  changed_locked(key);
  if (success) {
    bump(route.successes);
    return std::nullopt;
  }
  bump(route.failures);
  if (route.failures >= threshold && !route.quarantined && route.failures > route.successes) {
    route.quarantined = true;
    route.quarantine_reason =
        std::to_string(route.failures) + " error results against " + std::to_string(route.successes) + " clean";
    return route.shape;
  }
  return std::nullopt;
}

size_t LearnedRouteMemory::merge_routes(std::vector<LearnedRoute> routes, size_t* held_out,
                                        WaitingForTurns* waiting) {
  for (LearnedRoute& r : routes) {
    if (r.vector && !vector_is_finite(*r.vector)) r.vector.reset();
    unmarked_template_waits(r, waiting);
  }
  std::vector<uint64_t> keys;
  keys.reserve(routes.size());
  for (const LearnedRoute& r : routes) keys.push_back(route_key(r.scope, r.shape));

  // A list may hold a whole other gateway's memory: the lock is taken for a
  // bounded number of routes at a time, so requests matching or learning
  // meanwhile wait for one group, not for the list.
  size_t inserted = 0;
  for (size_t at = 0; at < routes.size();) {
    const size_t end = std::min(routes.size(), at + kPerLockHold);
    GroupLockHold hold(mu_);
    const MonoTime now = clock_.now();
    for (; at < end; ++at) {
      LearnedRoute& incoming = routes[at];
      auto it = routes_.find(keys[at]);
      if (it == routes_.end()) {
        incoming.created_at = now;
        insert_locked(keys[at], std::move(incoming));
        unstored_locked(keys[at]);
        ++inserted;
        continue;
      }
      LearnedRoute& held = it->second.route;
      const uint64_t hits = saturating_add<uint64_t>(held.hits, incoming.hits);
      set_counts_locked(it, hits, std::max(held.observations, incoming.observations));
      unstored_locked(keys[at]);
      if (!held.answer_template && incoming.answer_template) {
        held.answer_template = std::move(incoming.answer_template);
        held.needs_analysis = incoming.needs_analysis;
        held.template_agreed = true;
        held.template_context = std::move(incoming.template_context);
      }
      if (held.agreed_templates.empty() && held.template_agreed) {
        held.agreed_templates = std::move(incoming.agreed_templates);
      }
      if (held.identity_templates.empty()) held.identity_templates = std::move(incoming.identity_templates);
      if (held.waiting_templates.empty()) held.waiting_templates = std::move(incoming.waiting_templates);
      if (!held.vector) held.vector = std::move(incoming.vector);
    }
  }
  // Kept to the same bound as learning keeps it: a merge must not leave the
  // memory past what the settings allow. Trimmed once the whole list is in,
  // so a key given twice in the list is merged, not inserted twice; also a
  // bounded number of routes per hold.
  for (bool more = true; more;) {
    GroupLockHold hold(mu_);
    purge_expired_locked(clock_.now());
    size_t evicted = 0;
    while (routes_.size() > settings_.max_routes && evicted < kPerLockHold && evict_one_locked(std::nullopt)) {
      ++evicted;
    }
    more = evicted == kPerLockHold && routes_.size() > settings_.max_routes;
  }
  if (held_out != nullptr) {
    *held_out = 0;
    for (size_t at = 0; at < keys.size();) {
      const size_t end = std::min(keys.size(), at + kPerLockHold * 8);
      GroupLockHold hold(mu_);
      for (; at < end; ++at) *held_out += routes_.contains(keys[at]) ? 1 : 0;
    }
  }
  return inserted;
}

size_t LearnedRouteMemory::adopt_stored_routes(std::vector<LearnedRoute> routes) {
  for (LearnedRoute& r : routes) {
    if (r.vector && !vector_is_finite(*r.vector)) r.vector.reset();
    unmarked_template_waits(r);
  }
  size_t adopted = 0;
  for (size_t at = 0; at < routes.size();) {
    const size_t end = std::min(routes.size(), at + kPerLockHold);
    GroupLockHold hold(mu_);
    const MonoTime now = clock_.now();
    for (; at < end; ++at) {
      LearnedRoute& incoming = routes[at];
      const uint64_t key = route_key(incoming.scope, incoming.shape);
      auto it = routes_.find(key);
      if (it == routes_.end()) {
        incoming.created_at = now;
        insert_locked(key, std::move(incoming));
        ++adopted;
        continue;
      }
      LearnedRoute& held = it->second.route;
      if (incoming.quarantined && !held.quarantined) {
        held.quarantined = true;
        held.quarantine_reason = std::move(incoming.quarantine_reason);
        changed_locked(key);
        ++adopted;
      }
      if (incoming.observations > held.observations) set_counts_locked(it, held.hits, incoming.observations);
    }
    while (routes_.size() > settings_.max_routes && evict_one_locked(std::nullopt)) {
    }
  }
  return adopted;
}

void LearnedRouteMemory::drain_into_mirror() const {
  // Only the changes made before this call started are chased: under a
  // steady stream of changes the copy still ends.
  size_t budget = 0;
  {
    std::lock_guard lk(mu_);
    budget = changed_.size();
  }
  std::vector<std::pair<uint64_t, std::optional<LearnedRoute>>> batch;
  while (budget > 0) {
    batch.clear();
    {
      GroupLockHold hold(mu_);
      const size_t n = std::min({budget, kPerLockHold, changed_.size()});
      if (n == 0) break;
      budget -= n;
      for (size_t i = 0; i < n; ++i) {
        const uint64_t key = *changed_.begin();
        changed_.erase(changed_.begin());
        auto it = routes_.find(key);
        if (it == routes_.end()) {
          batch.emplace_back(key, std::nullopt);
        } else {
          it->second.in_mirror = true;
          batch.emplace_back(key, it->second.route);
        }
      }
    }
    for (auto& [key, route] : batch) {
      if (route) {
        mirror_.insert_or_assign(key, std::move(*route));
      } else {
        mirror_.erase(key);
      }
    }
  }
}

std::vector<LearnedRoute> LearnedRouteMemory::snapshot_routes() const {
  std::lock_guard snap(snap_mu_);
  drain_into_mirror();
  std::vector<LearnedRoute> out;
  out.reserve(mirror_.size());
  for (const auto& entry : mirror_) out.push_back(entry.second);
  return out;
}

std::string LearnedRouteMemory::snapshot_text(uint64_t* covers) const {
  std::lock_guard snap(snap_mu_);
  if (covers != nullptr) {
    // Read before the copy starts: every change up to it is in the copy.
    std::lock_guard lk(mu_);
    *covers = changes_;
  }
  drain_into_mirror();
  // Room for the whole text at once (a bound, of which only what is
  // written is touched): a text of tens of megabytes grown by doubling
  // would be copied on the way and held twice for a moment.
  size_t room = 16;
  for (const auto& entry : mirror_) room += RouteSnapshot::route_bytes_bound(entry.second) + 1;
  std::string out;
  out.reserve(room);
  out = "{\"routes\":[";
  bool first = true;
  for (const auto& entry : mirror_) {
    if (!first) out.push_back(',');
    first = false;
    RouteSnapshot::append_route(out, entry.second);
  }
  out += "]}";
  return out;
}

size_t LearnedRouteMemory::unstored() const {
  std::lock_guard lk(mu_);
  return unstored_.size();
}

void LearnedRouteMemory::forget_stored(std::optional<uint64_t> covers) {
  for (bool more = true; more;) {
    GroupLockHold hold(mu_);
    const uint64_t upto = covers.value_or(changes_);
    size_t n = 0;
    for (auto it = unstored_by_change_.begin();
         it != unstored_by_change_.end() && it->first <= upto && n < kPerLockHold; ++n) {
      unstored_.erase(it->second);
      it = unstored_by_change_.erase(it);
    }
    more = n == kPerLockHold;
  }
}

LearnStats LearnedRouteMemory::stats() const {
  std::lock_guard lk(mu_);
  return LearnStats{routes_.size(), learned_, served_, rejected_shape_};
}

size_t LearnedRouteMemory::len() const {
  std::lock_guard lk(mu_);
  return routes_.size();
}

}  // namespace zelph
