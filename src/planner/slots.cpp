/*
 * Fills one operation's parameters from the wording of a question, and checks afterwards that a
 * filled object accounts for what the question states. fill_slots works in passes: enums, strings
 * with a pattern, numbers, free strings, booleans. A list of used spans is handed from pass to
 * pass, so the order of passes, and of specs within a pass, decides which parameter gets a span.
 * Phrases are matched on the lowered question, but spans are kept as offsets in the question as
 * written, with LoweredQuestion translating between the two.
 */
#include "planner/slots.hpp"

#include <re2/re2.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/json_debug.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Bytes of non-ASCII letters, underscores and hyphens do not count as word bytes, so find_phrase
// treats them as word boundaries.
bool ascii_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string lower_phrase(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : unicode_lower(s); }

using Span = std::pair<size_t, size_t>;

// Spans are half-open: [0, 4) and [4, 6) touch but do not overlap.
bool overlaps_any(size_t start, size_t end, const std::vector<Span>& used) {
  return std::any_of(used.begin(), used.end(), [&](const Span& u) { return start < u.second && u.first < end; });
}

// v < bound for an integer v and a float bound, without rounding v.
bool int_below(int64_t v, double bound) {
  // A NaN bound excludes nothing. Bounds beyond 9.2e18 either way are settled before the cast,
  // since casting a double outside the 64-bit range is undefined. Rounding up keeps the comparison
  // right for fractions: with a bound of 2.5 the test is v < 3, so 2 is below and 3 is not.
  if (std::isnan(bound)) return false;
  if (bound > 9.2e18) return true;
  if (bound < -9.2e18) return false;
  return v < static_cast<int64_t>(std::ceil(bound));
}

bool int_above(int64_t v, double bound) {
  if (std::isnan(bound)) return false;
  if (bound > 9.2e18) return false;
  if (bound < -9.2e18) return true;
  // Rounding down mirrors int_below: with a bound of 2.5 the test is v > 2, so 3 is above it and 2
  // is not.
  return v > static_cast<int64_t>(std::floor(bound));
}

// A number span's text without trailing "%" and without any ",".
std::string clean_number_text(std::string_view text) {
  while (!text.empty() && text.back() == '%') text.remove_suffix(1);
  // The percent sign is dropped without scaling: "15%" becomes "15", and "1,250" becomes "1250".
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

// An integer written with digits and at most a fraction of zeros ("12",
// "12.00"); none for anything else or beyond the signed 64-bit range.
std::optional<int64_t> read_whole_number(std::string_view text) {
  // The fraction is judged by its digits before it is cut off: "12.00" gives 12, while "12.50" and
  // a bare "12." give none.
  size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    std::string_view frac = text.substr(dot + 1);
    if (frac.empty() || frac.find_first_not_of('0') != std::string_view::npos) return std::nullopt;
    text = text.substr(0, dot);
  }
  return read_i64(text);
}

// The fallback when no span filled a parameter. A default wins even for an optional parameter; an
// optional one without a default is left out of the result, not set to null. `failed` is only ever
// raised here, so callers must pass it in as false.
void keep_default_or(const SlotSpec& spec, boost::json::object& result, bool& failed) {
  if (spec.default_value) {
    result.insert_or_assign(spec.name, *spec.default_value);
  } else if (!spec.optional) {
    failed = true;
  }
}

}  // namespace

// ---- SlotOutcome ----

std::string SlotOutcome::debug_text() const {
  std::string out;
  switch (kind) {
    case Kind::NeedsChoice: out = "NeedsChoice("; break;
    case Kind::Ambiguous: out = "Ambiguous("; break;
    case Kind::Missing: out = "Missing("; break;
    case Kind::Unfillable: out = "Unfillable("; break;
  }
  // The other kinds print just their first name, or an empty one when the list is empty.
  if (kind == Kind::NeedsChoice) {
    out += debug_str_list(names);
  } else {
    append_debug_str(out, names.empty() ? std::string_view() : std::string_view(names.front()));
  }
  out.push_back(')');
  return out;
}

// ---- LoweredQuestion ----

LoweredQuestion::LoweredQuestion(std::string_view question) {
  // Lower-casing ASCII changes no byte's position, so offsets carry over as they are and no tables
  // are needed.
  if (is_ascii(question)) {
    lowered_ = ascii_lower(question);
    return;
  }
  icu::StringByteSink<std::string> sink(&lowered_);
  icu::Edits edits;
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, so the result does not depend on the machine's
  // language settings.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(question.data(), static_cast<int32_t>(question.size())), sink,
                            &edits, status);
  if (U_FAILURE(status)) {
    // Keep the question as it is rather than lose it; matching still works
    // for its ASCII letters.
    lowered_.assign(question);
    return;
  }
  auto it = edits.getFineIterator();
  // Equal totals do not prove equal positions: the Kelvin sign shrinks from 3 bytes to 1 while two
  // "Ⱥ" grow from 2 to 3 each, which cancels out. Hence each change is compared as well.
  bool same_lengths = lowered_.size() == question.size();
  UErrorCode walk = U_ZERO_ERROR;
  while (same_lengths && it.next(walk)) {
    if (it.hasChange() && it.oldLength() != it.newLength()) same_lengths = false;
  }
  if (same_lengths) return;
  identity_ = false;
  // One entry per lowered byte plus one for the end offset. The prefilled question size is what
  // the end offset maps to, as the walk below writes only offsets before it.
  down_.assign(lowered_.size() + 1, question.size());
  up_.assign(lowered_.size() + 1, question.size());
  it = edits.getFineIterator();
  walk = U_ZERO_ERROR;
  while (it.next(walk)) {
    const auto src = static_cast<size_t>(it.sourceIndex());
    const auto dst = static_cast<size_t>(it.destinationIndex());
    const auto old_len = static_cast<size_t>(it.oldLength());
    const auto new_len = static_cast<size_t>(it.newLength());
    if (!it.hasChange()) {
      for (size_t k = 0; k < new_len; ++k) down_[dst + k] = up_[dst + k] = src + k;
      continue;
    }
    // An offset inside a changed letter has no exact source, so a start rounds down to the
    // letter's first byte and an end rounds up past its last. For "İ" at offset 0, which grows
    // from 2 bytes to 3, lowered offsets 1 and 2 map to 0 as a start and to 2 as an end. A mapped
    // span therefore covers whole letters.
    down_[dst] = up_[dst] = src;
    for (size_t k = 1; k < new_len; ++k) {
      down_[dst + k] = src;
      up_[dst + k] = src + old_len;
    }
  }
}

std::pair<size_t, size_t> LoweredQuestion::to_source(size_t start, size_t end) const {
  if (identity_) return {start, end};
  // Offsets past the lowered text are clamped to the last entry, which maps to the end of the
  // question.
  start = std::min(start, down_.size() - 1);
  end = std::min(end, up_.size() - 1);
  return {down_[start], up_[end]};
}

SlotQuestion::SlotQuestion(std::string_view q, const std::vector<std::string>& vocab)
    : question(q), lowered(q), spans(scan_slots(q, vocab)) {}

// ---- specs ----

std::shared_ptr<const re2::RE2> lookup_pattern(const PlanCatalog& catalog, std::string_view operation,
                                               std::string_view param) {
  // A null result matters to fill_slots: a string parameter without a pattern is skipped in pass 2
  // and waits for pass 4.
  auto it = catalog.patterns.find({std::string(operation), std::string(param)});
  return it == catalog.patterns.end() ? nullptr : it->second;
}

// The specs keep the order of `op.params`, and that order has effect: within a pass, an earlier
// spec takes its span before later ones look.
std::vector<SlotSpec> build_slot_specs(const PlanCatalog& catalog, const PlanOperation& op) {
  std::vector<SlotSpec> specs;
  specs.reserve(op.params.size());
  for (const auto& [name, p] : op.params) {
    SlotSpec s;
    s.name = name;
    s.type = p.type;
    s.values = p.values;
    s.aliases = p.aliases;
    s.optional = p.optional;
    s.min = p.min;
    s.max = p.max;
    s.pattern = lookup_pattern(catalog, op.name, name);
    s.default_value = p.default_value;
    specs.push_back(std::move(s));
  }
  return specs;
}

// ---- phrases and enum values ----

std::optional<std::pair<size_t, size_t>> find_phrase(std::string_view q, std::string_view phrase) {
  // Catalog values are mostly lower-case ASCII already: no copy for them.
  const bool plain = std::none_of(phrase.begin(), phrase.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
  });
  // Only the phrase is lower-cased here; `q` must be lowered by the caller, or its capitals will
  // not match.
  std::string lowered;
  if (!plain) lowered = lower_phrase(phrase);
  const std::string_view n = plain ? phrase : std::string_view(lowered);
  // An empty phrase would be found at every position with no length, and the loop below could then
  // stand still, because `from` moves on by the length of the match.
  if (n.empty()) return std::nullopt;
  size_t from = 0;
  while (from <= q.size()) {
    const size_t i = q.find(n, from);
    if (i == std::string_view::npos) return std::nullopt;
    const size_t e = i + n.size();
    // The match must start at a word boundary, and end at one or before a lone plural "s". So
    // "order" is found in "orders", with the "s" left out of the span, but not in "reorder" or
    // "ordersheet".
    const bool blocked_before = i > 0 && ascii_word_byte(q[i - 1]);
    bool accept = false;
    if (e == q.size() || !ascii_word_byte(q[e])) {
      accept = !blocked_before;
    } else if (q[e] == 's') {
      accept = !blocked_before && (e + 1 == q.size() || !ascii_word_byte(q[e + 1]));
    }
    if (accept) return std::make_pair(i, e);
    from = e;
  }
  return std::nullopt;
}

std::vector<EnumValueMatch> enum_value_matches(const LoweredQuestion& q, const SlotSpec& spec) {
  std::vector<EnumValueMatch> out;
  for (const std::string& value : spec.values) {
    std::optional<Span> best;
    for_each_wording(spec, value, [&](std::string_view wording) {
      auto found = find_phrase(q.text(), wording);
      if (!found) return;
      Span src = q.to_source(found->first, found->second);
      // The longest wording of a value wins, and on equal length the one tried last. Lengths are
      // compared in source offsets, since lower-casing can change them. Each entry of
      // `spec.values` yields at most one match, however often the question repeats it.
      if (!best || src.second - src.first >= best->second - best->first) best = src;
    });
    if (best) out.push_back({value, best->first, best->second});
  }
  return out;
}

// ---- numbers ----

std::optional<double> read_f64(std::string_view text) {
  std::string_view body = text;
  // from_chars does not accept a leading plus, so it is removed first. A second sign is refused,
  // or "+-5" would read as -5.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  // from_chars also reads "nan(...)" and hexadecimal-free forms only; the
  // parenthesised NaN is not a number text here.
  if (body.find('(') != std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  // The whole text has to be consumed: "12kg" stops at the "k" and gives none.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity and underflow as zero, as strtod does.
    std::string copy(body);
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<int64_t> read_i64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so the magnitude cannot wrap around and pass as a small
    // number.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // The lowest value has no positive counterpart in int64_t, so a magnitude of
    // 9223372036854775808 is mapped to it directly instead of being negated.
    return magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

// The candidates point into `spans`, which must stay alive and unchanged while they are in use.
// Both bounds are inclusive.
std::vector<NumberCandidate> number_candidates(const std::vector<SlotSpan>& spans, const std::vector<Span>& used,
                                               const SlotSpec& spec) {
  std::vector<NumberCandidate> out;
  const bool integer = spec.type == "integer";
  for (const SlotSpan& span : spans) {
    if (span.kind != SlotType::Num || overlaps_any(span.start, span.end, used)) continue;
    const std::string text = clean_number_text(span.text);
    if (integer) {
      // Read from the digits: ids beyond 2^53 must not be rounded.
      auto v = read_whole_number(text);
      // An integer parameter passes over "12.5" rather than rounding it, which leaves the span
      // free for a number parameter.
      if (!v) continue;
      if (spec.min && int_below(*v, *spec.min)) continue;
      if (spec.max && int_above(*v, *spec.max)) continue;
      out.push_back({&span, *v});
    } else {
      auto v = read_f64(text);
      if (!v) continue;
      if (spec.min && *v < *spec.min) continue;
      if (spec.max && *v > *spec.max) continue;
      out.push_back({&span, *v});
    }
  }
  return out;
}

// ---- fill ----

std::variant<boost::json::object, SlotOutcome> fill_slots(std::string_view question,
                                                          const std::vector<SlotSpec>& specs,
                                                          const std::vector<std::string>& vocab,
                                                          const boost::json::object& preset) {
  const SlotQuestion q(question, vocab);
  return fill_slots(q, specs, preset);
}

// Returns a complete fill or the first outcome that prevents one, never a partial object. `preset`
// is read for enum parameters alone; its value is copied as given and marks no words as used, so
// later passes can still take them.
std::variant<boost::json::object, SlotOutcome> fill_slots(const SlotQuestion& q, const std::vector<SlotSpec>& specs,
                                                          const boost::json::object& preset) {
  boost::json::object result;
  std::vector<std::string> open;
  std::vector<Span> used;

  // Pass 1: enum parameters. Their matches ignore the used spans, so two
  // enum parameters may take the same words.
  for (const SlotSpec& spec : specs) {
    if (spec.type != "enum") continue;
    if (auto it = preset.find(spec.name); it != preset.end()) {
      result.insert_or_assign(spec.name, it->value());
      continue;
    }
    std::vector<EnumValueMatch> matches = enum_value_matches(q.lowered, spec);
    std::vector<EnumValueMatch> kept;
    for (size_t i = 0; i < matches.size(); ++i) {
      const auto& m = matches[i];
      bool inside_longer = false;
      for (size_t j = 0; j < matches.size() && !inside_longer; ++j) {
        const auto& o = matches[j];
        // A value named only inside a longer one is dropped: with "north" and "north east" both
        // allowed, the words "north east" leave just the second. Two values on exactly the same
        // span both stay, since neither is longer.
        inside_longer = j != i && o.start <= m.start && m.end <= o.end && (o.end - o.start) > (m.end - m.start);
      }
      if (inside_longer) continue;
      if (!kept.empty() && kept.back().value == m.value) continue;
      kept.push_back(m);
    }
    if (kept.size() == 1) {
      used.emplace_back(kept.front().start, kept.front().end);
      result.insert_or_assign(spec.name, boost::json::string(kept.front().value));
    } else if (kept.size() > 1) {
      // Several values were named, so the parameter stays open even if it is optional or has a
      // default; defaults serve only when nothing matched.
      open.push_back(spec.name);
    } else if (spec.default_value) {
      result.insert_or_assign(spec.name, *spec.default_value);
    } else if (!spec.optional) {
      open.push_back(spec.name);
    }
  }
  // Returned after the whole pass, so the caller learns all open enum names at once. The later
  // passes stop at their first problem instead.
  if (!open.empty()) return SlotOutcome::needs_choice(std::move(open));

  // Pass 2: texts with a matcher.
  for (const SlotSpec& spec : specs) {
    if (spec.type != "string" || !spec.pattern) continue;
    std::vector<const SlotSpan*> candidates;
    for (const SlotSpan& span : q.spans) {
      // The pattern must fit the entire span, and a span of any kind may qualify. Running before
      // the number pass lets a patterned parameter claim digits that a number parameter would
      // otherwise compete for.
      if (overlaps_any(span.start, span.end, used) || !re2::RE2::FullMatch(span.text, *spec.pattern)) continue;
      // Stating the same text twice in a row among the candidates is not an ambiguity.
      if (!candidates.empty() && candidates.back()->text == span.text) continue;
      candidates.push_back(&span);
    }
    if (candidates.size() > 1) return SlotOutcome::ambiguous(spec.name);
    if (candidates.size() == 1) {
      used.emplace_back(candidates.front()->start, candidates.front()->end);
      result.insert_or_assign(spec.name, boost::json::string(candidates.front()->text));
      continue;
    }
    bool failed = false;
    keep_default_or(spec, result, failed);
    if (failed) return SlotOutcome::missing(spec.name);
  }

  // Pass 3: numbers and integers.
  for (const SlotSpec& spec : specs) {
    if (spec.type != "number" && spec.type != "integer") continue;
    // Bounds can separate the parameters. If a limit of at most 100 comes before a year of at
    // least 2000, the numbers 5 and 2023 resolve: 2023 is out of range for the limit, and 5 is
    // used by the time the year is read. Unlike in pass 2, a repeated number counts as two
    // candidates.
    std::vector<NumberCandidate> candidates = number_candidates(q.spans, used, spec);
    if (candidates.size() > 1) return SlotOutcome::ambiguous(spec.name);
    if (candidates.size() == 1) {
      const NumberCandidate& c = candidates.front();
      used.emplace_back(c.span->start, c.span->end);
      if (const auto* i = std::get_if<int64_t>(&c.value)) {
        result.insert_or_assign(spec.name, *i);
      } else {
        const double d = std::get<double>(c.value);
        // JSON has no infinity or NaN, so such a reading is stored as null.
        if (std::isfinite(d)) {
          result.insert_or_assign(spec.name, d);
        } else {
          result.insert_or_assign(spec.name, nullptr);
        }
      }
      continue;
    }
    bool failed = false;
    keep_default_or(spec, result, failed);
    if (failed) return SlotOutcome::missing(spec.name);
  }

  // Pass 4: texts without a matcher take a code or a text span.
  for (const SlotSpec& spec : specs) {
    if (spec.type != "string" || spec.pattern) continue;
    const SlotSpan* only = nullptr;
    size_t count = 0;
    for (const SlotSpan& span : q.spans) {
      // Numbers left over from pass 3 are not taken as free text.
      if (span.kind != SlotType::Code && span.kind != SlotType::Text) continue;
      if (overlaps_any(span.start, span.end, used)) continue;
      // Counting goes on after the first hit so that a second one is noticed as an ambiguity.
      if (++count == 1) only = &span;
    }
    if (count > 1) return SlotOutcome::ambiguous(spec.name);
    if (count == 1) {
      used.emplace_back(only->start, only->end);
      result.insert_or_assign(spec.name, boost::json::string(only->text));
      continue;
    }
    bool failed = false;
    keep_default_or(spec, result, failed);
    if (failed) return SlotOutcome::missing(spec.name);
  }

  // Pass 5: booleans are never read from the question.
  for (const SlotSpec& spec : specs) {
    if (spec.type != "boolean") continue;
    bool failed = false;
    keep_default_or(spec, result, failed);
    // Reported as unfillable, not missing, because no wording of the question could supply a
    // required boolean.
    if (failed) return SlotOutcome::unfillable(spec.name);
  }
  return result;
}

// ---- check ----

bool check_slot_fill(std::string_view question, const boost::json::object& filled,
                     const std::vector<std::string>& vocab, const std::vector<EnumMention>& mentions) {
  const SlotQuestion q(question, vocab);
  return check_slot_fill(q, filled, mentions);
}

// The reverse of filling: each span that is not plain text must equal a filled value or lie inside
// an enum mention whose value was filled. A question without such spans passes, even with nothing
// filled.
bool check_slot_fill(const SlotQuestion& q, const boost::json::object& filled,
                     const std::vector<EnumMention>& mentions) {
  struct Filled {
    std::string text;
    std::optional<int64_t> integer;  // integers compare as integers, never through a float
    std::optional<double> number;    // the text read unchanged as a float, for every other value
  };
  std::vector<Filled> texts;
  texts.reserve(filled.size());
  for (const auto& kv : filled) {
    const boost::json::value& v = kv.value();
    Filled f;
    if (v.is_string()) {
      f.text = lower_phrase(v.get_string());
    } else {
      f.text = write_json(v);
    }
    if (v.is_int64()) {
      f.integer = v.get_int64();
    } else if (v.is_uint64()) {
      // An unsigned value above the signed range gets neither numeric form and can match only by
      // its written text.
      if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        f.integer = static_cast<int64_t>(v.get_uint64());
      }
    } else {
      // Strings are read as numbers too, so a filled "007" accounts for a span written "7".
      f.number = read_f64(f.text);
    }
    texts.push_back(std::move(f));
  }

  std::vector<Span> covered;
  for (const EnumMention& m : mentions) {
    const bool hit = std::any_of(texts.begin(), texts.end(), [&](const Filled& f) {
      // An exact comparison with lower-cased text, so the values of a mention must be lower-cased
      // already.
      return std::find(m.values.begin(), m.values.end(), f.text) != m.values.end();
    });
    if (hit) covered.emplace_back(m.start, m.end);
  }

  for (const SlotSpan& span : q.spans) {
    if (span.kind == SlotType::Text) continue;
    // Covers a number that belongs to an enum wording, such as the 5 in "tier 5", which no number
    // parameter would hold.
    const bool inside = std::any_of(covered.begin(), covered.end(),
                                    [&](const Span& c) { return c.first <= span.start && span.end <= c.second; });
    if (inside) continue;
    if (texts.empty()) return false;
    const std::string t = lower_phrase(span.text);
    const std::string cleaned = clean_number_text(t);
    const std::optional<double> number = read_f64(cleaned);
    int64_t whole = 0;
    bool is_whole = false;
    if (number) {
      if (auto w = read_whole_number(cleaned)) {
        whole = *w;
        is_whole = true;
      }
    }
    const bool accounted = std::any_of(texts.begin(), texts.end(), [&](const Filled& f) {
      if (f.text == t) return true;
      // A span that does not read as a number, such as a code with letters, has to match a value's
      // text.
      if (!number) return false;
      // A filled 12 accounts for "12.00" but not for "12.5". Comparing as integers keeps
      // 9007199254740993 apart from 9007199254740992, which are the same value as doubles.
      if (f.integer) return is_whole && whole == *f.integer;
      return f.number && *f.number == *number;  // NaN equals nothing
    });
    if (!accounted) return false;
  }
  return true;
}

// Tells whether a filled string is a whole text span that reads like part of a sentence, going by
// its punctuation, rather than like a name or term.
bool fill_holds_sentence_text(const SlotQuestion& q, const boost::json::object& filled) {
  auto sentence_like = [](std::string_view t) {
    for (size_t i = 0; i < t.size(); ++i) {
      const char c = t[i];
      if (c == ',' || c == ';' || c == ':' || c == '?' || c == '!') return true;
      // A dot counts only at the end or before white space, so "v1.2" does not look like a
      // sentence.
      if (c == '.' && (i + 1 == t.size() || white_space_len(t.substr(i + 1)) > 0)) return true;
    }
    return false;
  };
  for (const auto& kv : filled) {
    const boost::json::string* v = kv.value().if_string();
    if (v == nullptr || !sentence_like(*v)) continue;
    const bool from_text = std::any_of(q.spans.begin(), q.spans.end(), [&](const SlotSpan& span) {
      // The value must equal a text span exactly, so a default or enum value that contains a comma
      // is not flagged merely for its punctuation.
      return span.kind == SlotType::Text && span.text == std::string_view(*v);
    });
    if (from_text) return true;
  }
  return false;
}

}  // namespace zelph
