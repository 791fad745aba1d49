#include "learn/shapes.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "util/text.hpp"

namespace zelph {

namespace {

// The four entity patterns are scanners written by hand rather than regular
// expressions: the engine we use for configured patterns has ASCII \d, \s and
// \b, and these need the Unicode ones. Each scanner reproduces what a
// backtracking engine with leftmost-first alternation finds for its pattern:
//   Date  \b\d{4}-\d{2}(?:-\d{2})?\b
//   Code  \b[A-Za-z]{1,6}-\d{1,8}\b
//   Num   \b\d+(?:[.,]\d+)?%?\b
//   Text  "([^"]{1,60})"|'([^']{1,60})'|[\s,;:(]([A-Z][A-Za-z0-9]+(?:\s+[A-Z][A-Za-z0-9]+)*)
// with two refinements of Text that a regular expression cannot say simply:
// an apostrophe between two letters (it's, O'Brien) belongs to its word and
// neither opens nor closes a single-quoted slot, and a run of capitalised
// words whose first word stands at the very start of the text yields no
// slot at all, rather than the run without its first word ("Abu Dhabi
// weather" would otherwise give "Dhabi").

constexpr uint8_t kDigit = 1;  // Unicode decimal digit (Nd)
constexpr uint8_t kSpace = 2;  // Unicode White_Space
constexpr uint8_t kWord = 4;   // alphabetic, mark, Nd, connector punctuation, join control
constexpr uint8_t kLetter = 8;  // alphabetic

// One code point of the scanned text. An invalid UTF-8 sequence is one
// element with cp -1 and no flags.
struct CodePoint {
  size_t off;  // byte offset of its first byte
  int32_t cp;
  uint8_t flags;
};

// The flags of the characters below U+0080, by table.
constexpr std::array<uint8_t, 128> kAsciiFlags = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    uint8_t f = 0;
    if (c >= '0' && c <= '9') f |= kDigit | kWord;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) f |= kWord | kLetter;
    if (c == '_') f |= kWord;
    if ((c >= 0x09 && c <= 0x0D) || c == 0x20) f |= kSpace;
    t[static_cast<size_t>(c)] = f;
  }
  return t;
}();

uint8_t flags_of(UChar32 c) {
  if (c < 0) return 0;
  if (c < 0x80) return kAsciiFlags[static_cast<size_t>(c)];
  uint8_t f = 0;
  const uint32_t mask = U_GET_GC_MASK(c);
  if (mask & U_GC_ND_MASK) f |= kDigit;
  if (u_isUWhiteSpace(c)) f |= kSpace;
  const bool alphabetic = u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
  if (alphabetic) f |= kLetter;
  if ((mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) || alphabetic || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) {
    f |= kWord;
  }
  return f;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    cps_.reserve(text.size());
    int32_t i = 0;
    while (i < len) {
      const int32_t at = i;
      UChar32 c;
      U8_NEXT(p, i, len, c);
      cps_.push_back(CodePoint{static_cast<size_t>(at), c, flags_of(c)});
    }
    n_ = cps_.size();
  }

  size_t size() const { return n_; }
  size_t byte_off(size_t i) const { return i < n_ ? cps_[i].off : text_.size(); }
  int32_t cp(size_t i) const { return i < n_ ? cps_[i].cp : -1; }
  bool has(size_t i, uint8_t flag) const { return i < n_ && (cps_[i].flags & flag) != 0; }
  bool digit(size_t i) const { return has(i, kDigit); }
  bool space(size_t i) const { return has(i, kSpace); }
  bool word(size_t i) const { return has(i, kWord); }
  bool letter(size_t i) const { return has(i, kLetter); }
  bool is(size_t i, char ch) const { return cp(i) == static_cast<unsigned char>(ch); }
  bool ascii_letter(size_t i) const {
    const int32_t c = cp(i);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  bool ascii_upper(size_t i) const {
    const int32_t c = cp(i);
    return c >= 'A' && c <= 'Z';
  }
  bool ascii_alnum(size_t i) const {
    const int32_t c = cp(i);
    return ascii_letter(i) || (c >= '0' && c <= '9');
  }
  // A word boundary before element i (the text's ends count as non-word).
  bool boundary(size_t i) const { return (i > 0 && word(i - 1)) != word(i); }
  // Index past the run of digits starting at i.
  size_t digits_end(size_t i) const {
    while (digit(i)) ++i;
    return i;
  }

  const std::vector<CodePoint>& cps() const { return cps_; }
  std::string_view text() const { return text_; }

 private:
  std::string_view text_;
  std::vector<CodePoint> cps_;
  size_t n_ = 0;
};

// A pattern match in element indexes: the whole match [begin, end) and the
// span it yields [span_begin, span_end).
struct Match {
  size_t end;
  size_t span_begin;
  size_t span_end;
};

std::optional<Match> date_at(const Scanner& s, size_t i) {
  if (!s.digit(i) || !s.boundary(i)) return std::nullopt;
  for (size_t k = 1; k < 4; ++k) {
    if (!s.digit(i + k)) return std::nullopt;
  }
  if (!s.is(i + 4, '-') || !s.digit(i + 5) || !s.digit(i + 6)) return std::nullopt;
  const size_t j = i + 7;
  if (s.is(j, '-') && s.digit(j + 1) && s.digit(j + 2) && s.boundary(j + 3)) return Match{j + 3, i, j + 3};
  if (s.boundary(j)) return Match{j, i, j};
  return std::nullopt;
}

std::optional<Match> code_at(const Scanner& s, size_t i) {
  if (!s.ascii_letter(i) || !s.boundary(i)) return std::nullopt;
  // Letters and the hyphen leave no choice to backtrack over: the run must
  // be 1 to 6 letters long and end at the hyphen, the digits 1 to 8 long and
  // end at a boundary.
  size_t letters = 0;
  while (letters <= 6 && s.ascii_letter(i + letters)) ++letters;
  if (letters > 6 || !s.is(i + letters, '-')) return std::nullopt;
  const size_t d0 = i + letters + 1;
  size_t digits = 0;
  while (digits <= 8 && s.digit(d0 + digits)) ++digits;
  if (digits == 0 || digits > 8) return std::nullopt;
  const size_t end = d0 + digits;
  if (!s.boundary(end)) return std::nullopt;
  return Match{end, i, end};
}

std::optional<Match> num_at(const Scanner& s, size_t i) {
  if (!s.digit(i) || !s.boundary(i)) return std::nullopt;
  // Shorter digit runs leave a digit next, which neither the group, the
  // percent sign nor the closing boundary accepts; so each run is whole.
  const size_t r = s.digits_end(i);
  auto with_percent = [&](size_t at) -> std::optional<Match> {
    if (s.is(at, '%')) {
      if (s.word(at + 1)) return Match{at + 1, i, at + 1};
      return Match{at, i, at};  // the boundary between the digit and "%"
    }
    if (!s.word(at)) return Match{at, i, at};
    return std::nullopt;
  };
  if ((s.is(r, '.') || s.is(r, ',')) && s.digit(r + 1)) {
    if (auto m = with_percent(s.digits_end(r + 1))) return m;
  }
  return with_percent(r);
}

// An apostrophe inside a word, between two letters: part of the word.
bool inner_apostrophe(const Scanner& s, size_t i) {
  return s.is(i, '\'') && i > 0 && s.letter(i - 1) && s.letter(i + 1);
}

// The quotation mark at i, or none. Apostrophes inside words are no quotes.
bool quote_mark(const Scanner& s, size_t i, char quote) {
  return s.is(i, quote) && !(quote == '\'' && inner_apostrophe(s, i));
}

std::optional<Match> quoted_at(const Scanner& s, size_t i, char quote) {
  if (!quote_mark(s, i, quote)) return std::nullopt;
  size_t k = i + 1;
  while (k < s.size() && !quote_mark(s, k, quote) && k - (i + 1) <= 60) ++k;
  const size_t len = k - (i + 1);
  if (len < 1 || len > 60 || !quote_mark(s, k, quote)) return std::nullopt;
  return Match{k + 1, i + 1, k};
}

// [A-Z][A-Za-z0-9]+ at i: the index past it, or none.
std::optional<size_t> cap_word_at(const Scanner& s, size_t i) {
  if (!s.ascii_upper(i) || !s.ascii_alnum(i + 1)) return std::nullopt;
  size_t k = i + 2;
  while (s.ascii_alnum(k)) ++k;
  return k;
}

// The end of the run of capitalised words (separated by white space) whose
// first word begins at `start`, or none.
std::optional<size_t> cap_run_at(const Scanner& s, size_t start) {
  auto first = cap_word_at(s, start);
  if (!first) return std::nullopt;
  size_t end = *first;
  for (;;) {
    size_t k = end;
    while (s.space(k)) ++k;
    if (k == end) break;
    auto next = cap_word_at(s, k);
    if (!next) break;
    end = *next;
  }
  return end;
}

// `lead_end`: where the run of capitalised words at the very start of the
// text ends (0 when the text does not start with one). A run beginning
// before it is that run's tail and is no slot.
std::optional<Match> text_at(const Scanner& s, size_t i, size_t lead_end) {
  if (auto m = quoted_at(s, i, '"')) return m;
  if (auto m = quoted_at(s, i, '\'')) return m;
  const int32_t c = s.cp(i);
  if (!(s.space(i) || c == ',' || c == ';' || c == ':' || c == '(')) return std::nullopt;
  if (i + 1 < lead_end) return std::nullopt;
  auto end = cap_run_at(s, i + 1);
  if (!end) return std::nullopt;
  return Match{*end, i + 1, *end};
}

void sort_by_start(std::vector<SlotSpan>& spans) {
  std::sort(spans.begin(), spans.end(), [](const SlotSpan& a, const SlotSpan& b) { return a.start < b.start; });
}

// The spans taken before a pattern runs, sorted by start and never
// overlapping, so their ends rise too. A pattern's matches come left to
// right, so one cursor that only moves forward answers every overlap test of
// the pass: the whole pattern stays one linear pass however many spans the
// text holds.
class EarlierSpans {
 public:
  explicit EarlierSpans(const std::vector<SlotSpan>& sorted) : spans_(sorted) {}
  // Whether [start, end) overlaps an earlier span; `start` never decreases
  // from one call to the next.
  bool overlaps(size_t start, size_t end) {
    while (next_ < spans_.size() && spans_[next_].end <= start) ++next_;
    return next_ < spans_.size() && spans_[next_].start < end;
  }

 private:
  const std::vector<SlotSpan>& spans_;
  size_t next_ = 0;
};

// Runs one pattern over the text and merges its spans into `taken`, which
// is sorted by start before and after. Spans of one pattern never overlap
// each other: each span lies inside its match, and matches follow one
// another.
template <typename F>
void run_pattern(const Scanner& s, SlotType kind, F&& match_at, std::vector<SlotSpan>& taken) {
  std::vector<SlotSpan> found;
  EarlierSpans earlier(taken);
  size_t i = 0;
  while (i < s.size()) {
    auto m = match_at(s, i);
    if (!m) {
      ++i;
      continue;
    }
    const size_t start = s.byte_off(m->span_begin);
    const size_t end = s.byte_off(m->span_end);
    if (!earlier.overlaps(start, end)) {
      found.push_back(SlotSpan{std::string(s.text().substr(start, end - start)), start, end, kind});
    }
    i = m->end;
  }
  if (found.empty()) return;
  const auto middle = static_cast<std::ptrdiff_t>(taken.size());
  taken.insert(taken.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  std::inplace_merge(taken.begin(), taken.begin() + middle, taken.end(),
                     [](const SlotSpan& a, const SlotSpan& b) { return a.start < b.start; });
}

// Every span taken so far, by start, for the vocabulary phase, whose
// occurrences come entry by entry rather than in text order.
class TakenIndex {
 public:
  explicit TakenIndex(const std::vector<SlotSpan>& spans) {
    for (const SlotSpan& t : spans) by_start_.emplace_hint(by_start_.end(), t.start, t.end);
  }
  bool overlaps(size_t start, size_t end) const {
    auto after = by_start_.lower_bound(end);  // first span starting at or past `end`
    if (after == by_start_.begin()) return false;
    return std::prev(after)->second > start;  // the last span starting before `end`
  }
  void add(size_t start, size_t end) { by_start_.emplace(start, end); }

 private:
  std::map<size_t, size_t> by_start_;  // start -> end, never overlapping
};

constexpr UChar32 kSmallSigma = 0x03C3;
constexpr UChar32 kFinalSigma = 0x03C2;

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, err);
  if (err) return;
  out.append(buf, static_cast<size_t>(n));
}

// Appends the lower-case form of one code point on its own (root locale,
// full case mapping); an invalid sequence lowers to U+FFFD as in
// `unicode_lower`. The one mapping that depends on context, the final sigma,
// is written as the ordinary small sigma here; matches that involve a sigma
// are checked again on the whole stretch.
void append_lower_cp(std::string& out, int32_t c) {
  if (c < 0) {
    append_utf8(out, 0xFFFD);
    return;
  }
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return;
  }
  if (c == kFinalSigma) {
    append_utf8(out, kSmallSigma);
    return;
  }
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, c);
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append_utf8(out, c);
    return;
  }
  for (int32_t k = 0; k < n;) {
    UChar32 lc;
    U16_NEXT(dst, k, n, lc);
    append_utf8(out, lc == kFinalSigma ? kSmallSigma : lc);
  }
}

// `s` with every final sigma written as the small sigma.
std::string fold_final_sigma(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) == 0xCF && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x82) {
      out += "\xCF\x83";
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The text lowered once: each code point's lower-case bytes, and where each
// code point's bytes begin, so an occurrence found in the lowered copy maps
// back to the stretch of the input text it came from.
struct LoweredText {
  std::string bytes;
  std::vector<size_t> starts;  // one per code point, plus the end
  bool has_sigma = false;
};

LoweredText lower_per_code_point(const Scanner& s) {
  LoweredText low;
  low.bytes.reserve(s.text().size());
  low.starts.reserve(s.size() + 1);
  for (const CodePoint& c : s.cps()) {
    low.starts.push_back(low.bytes.size());
    append_lower_cp(low.bytes, c.cp);
  }
  low.starts.push_back(low.bytes.size());
  low.has_sigma = low.bytes.find("\xCF\x83") != std::string::npos;
  return low;
}

// Unicode lower-casing with a shortcut for ASCII text, the common entry.
std::string lower_entry(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ascii_lower(s);
  }
  return unicode_lower(s);
}

bool ascii_alnum_cp(int32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void vocabulary_phase(const Scanner& s, const std::vector<std::string>& vocab, std::vector<SlotSpan>& taken) {
  std::vector<const std::string*> entries;
  entries.reserve(vocab.size());
  for (const std::string& v : vocab) entries.push_back(&v);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::string* a, const std::string* b) { return a->size() > b->size(); });

  const LoweredText low = lower_per_code_point(s);
  const std::string_view text = s.text();
  TakenIndex index(taken);
  for (const std::string* entry : entries) {
    const std::string lowered = lower_entry(*entry);
    if (lowered.empty()) continue;
    const std::string folded = fold_final_sigma(lowered);
    size_t i = 0;
    while (i < s.size()) {
      const size_t from = low.bytes.find(folded, low.starts[i]);
      if (from == std::string::npos) break;
      // The occurrence must begin where a code point of the input begins.
      const auto first = std::lower_bound(low.starts.begin() + static_cast<std::ptrdiff_t>(i), low.starts.end(), from);
      i = static_cast<size_t>(first - low.starts.begin());
      if (*first != from) continue;
      // The occurrence must end where a code point of the input ends.
      const auto it = std::lower_bound(low.starts.begin() + static_cast<std::ptrdiff_t>(i), low.starts.end(),
                                       from + folded.size());
      if (it == low.starts.end() || *it != from + folded.size()) {
        ++i;
        continue;
      }
      const auto j = static_cast<size_t>(it - low.starts.begin());
      const size_t start = s.byte_off(i);
      const size_t end = s.byte_off(j);
      // Whether a sigma is final depends on its neighbours within the
      // stretch, so such stretches are lowered again as a whole.
      if (low.has_sigma && folded.find("\xCF\x83") != std::string::npos &&
          unicode_lower(text.substr(start, end - start)) != lowered) {
        ++i;
        continue;
      }
      const bool bounded = !(i > 0 && ascii_alnum_cp(s.cp(i - 1))) && !ascii_alnum_cp(s.cp(j));
      if (bounded && !index.overlaps(start, end)) {
        index.add(start, end);
        taken.push_back(SlotSpan{std::string(text.substr(start, end - start)), start, end, SlotType::Text});
      }
      i = j;
    }
  }
}

}  // namespace

std::string_view slot_type_name(SlotType t) {
  switch (t) {
    case SlotType::Date: return "Date";
    case SlotType::Code: return "Code";
    case SlotType::Num: return "Num";
    case SlotType::Text: return "Text";
  }
  return "Text";
}

std::string_view slot_placeholder(SlotType t) {
  switch (t) {
    case SlotType::Date: return "<date>";
    case SlotType::Code: return "<code>";
    case SlotType::Num: return "<num>";
    case SlotType::Text: return "<text>";
  }
  return "<text>";
}

std::vector<SlotSpan> scan_slots(std::string_view text, const std::vector<std::string>& vocab) {
  std::vector<SlotSpan> taken;
  if (text.empty()) return taken;
  const Scanner s(text);
  run_pattern(s, SlotType::Date, date_at, taken);
  run_pattern(s, SlotType::Code, code_at, taken);
  run_pattern(s, SlotType::Num, num_at, taken);
  const size_t lead_end = cap_run_at(s, 0).value_or(0);
  run_pattern(
      s, SlotType::Text, [lead_end](const Scanner& sc, size_t i) { return text_at(sc, i, lead_end); }, taken);
  if (!vocab.empty()) {
    vocabulary_phase(s, vocab, taken);
    sort_by_start(taken);
  }
  return taken;
}

std::string shape_of(std::string_view text, const std::vector<SlotSpan>& spans) {
  std::string replaced;
  replaced.reserve(text.size());
  size_t cursor = 0;
  for (const SlotSpan& span : spans) {
    if (span.start < cursor || span.start >= span.end || span.end > text.size()) continue;
    replaced.append(text.substr(cursor, span.start - cursor));
    replaced.append(slot_placeholder(span.kind));
    cursor = span.end;
  }
  replaced.append(text.substr(cursor));

  const std::string lowered = unicode_lower(replaced);
  std::string out;
  out.reserve(lowered.size());
  const std::string_view rest = lowered;
  size_t i = 0;
  bool pending_blank = false;
  while (i < rest.size()) {
    const size_t ws = white_space_len(rest.substr(i));
    if (ws > 0) {
      pending_blank = !out.empty();
      i += ws;
      continue;
    }
    if (pending_blank) out.push_back(' ');
    pending_blank = false;
    out.push_back(rest[i]);
    ++i;
  }
  while (!out.empty() && (out.back() == '?' || out.back() == '.' || out.back() == '!')) out.pop_back();
  return std::string(trim_white_space(out));
}

}  // namespace zelph
