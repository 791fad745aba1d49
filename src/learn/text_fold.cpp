#include "learn/text_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

#include "learn/letter_fold.hpp"
#include "learn/word_breaks.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

const icu::Normalizer2* nfkc_casefold() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

const icu::Normalizer2* nfd() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

const icu::Normalizer2* nfc() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return instance;
}

// A mark removed from a decomposed text: those of Latin, Greek and Cyrillic
// letters, Hebrew points and cantillation (not its punctuation), Arabic
// harakat and signs, and the tatweel that only stretches a word.
bool dropped_mark(UChar32 c) {
  if (c >= 0x0300 && c <= 0x036F) return true;
  if (c >= 0x0591 && c <= 0x05C7) return c != 0x05BE && c != 0x05C0 && c != 0x05C3 && c != 0x05C6;
  if (c >= 0x0610 && c <= 0x061A) return true;
  if (c >= 0x064B && c <= 0x065F) return true;
  return c == 0x0670 || c == 0x0640;
}

// A character that decomposing, removing marks, folding letters and
// recomposing leaves as it is: below U+00C0 (no canonical decomposition
// there), Thai, kana, the common Han ideographs and Hangul syllables.
bool inert_char(UChar32 c) {
  return c < 0xC0 || (c >= 0x0E00 && c <= 0x0E7F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
}

bool inert_text(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !inert_char(c)) return false;
  }
  return true;
}

// What stands before the 31st character in a row that normalisation does
// not start afresh before: a noncharacter that every normalisation keeps as
// it is, starts afresh before and after, and composes with nothing, so that
// nothing is reordered or composed across it (as a combining grapheme
// joiner would, were it not one that case folding removes). Taken out of
// the folded form; a text's own is read as U+FFFD.
constexpr UChar32 kBarrier = 0xFDD0;
constexpr std::string_view kBarrierUtf8 = "\xEF\xB7\x90";

// Appends `text` to `out` without its barriers.
void append_without_barriers(std::string_view text, std::string& out) {
  size_t at = 0;
  for (size_t b = text.find(kBarrierUtf8); b != std::string_view::npos; b = text.find(kBarrierUtf8, at)) {
    out.append(text.data() + at, b - at);
    at = b + kBarrierUtf8.size();
  }
  out.append(text.data() + at, text.size() - at);
}

// Appends the comparison form of `text` (valid UTF-8, starting where
// normalisation starts afresh; with barriers when `barriers`) to `out`: NFKC
// with case folding, decomposed, marks removed and letters folded,
// recomposed. `work` and `spare` are scratch space.
bool fold_into(std::string_view text, std::string& out, std::string& work, std::string& spare, bool barriers) {
  const icu::Normalizer2* cf = nfkc_casefold();
  const icu::Normalizer2* d = nfd();
  const icu::Normalizer2* c = nfc();
  if (cf == nullptr || d == nullptr || c == nullptr) {
    out += unicode_lower(text);
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  work.clear();
  spare.clear();
  {
    icu::StringByteSink<std::string> sink(&work);
    cf->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr, status);
  }
  if (U_FAILURE(status)) return false;
  if (inert_text(work)) {
    out += work;  // no barrier is inert
    return true;
  }
  {
    icu::StringByteSink<std::string> sink(&spare);
    d->normalizeUTF8(0, icu::StringPiece(work.data(), static_cast<int32_t>(work.size())), sink, nullptr, status);
  }
  if (U_FAILURE(status)) return false;
  work.clear();
  const auto* p = reinterpret_cast<const uint8_t*>(spare.data());
  const auto n = static_cast<int32_t>(spare.size());
  for (int32_t i = 0; i < n;) {
    UChar32 ch = 0;
    U8_NEXT(p, i, n, ch);
    if (ch < 0 || dropped_mark(ch)) continue;
    if (append_folded_letter(ch, work)) continue;
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), len, ch);
    work.append(buf, static_cast<size_t>(len));
  }
  std::string* into = barriers ? &spare : &out;
  if (barriers) spare.clear();
  {
    icu::StringByteSink<std::string> sink(into);
    c->normalizeUTF8(0, icu::StringPiece(work.data(), static_cast<int32_t>(work.size())), sink, nullptr, status);
  }
  if (barriers) append_without_barriers(spare, out);
  return U_SUCCESS(status);
}

// Folding is handed to ICU a chunk at a time: every stretch of characters
// other than ASCII (with the ASCII character before it) is cut where
// normalisation starts afresh once a chunk holds kChunk bytes, and a barrier
// stands before the 31st character in a row that normalisation does not
// start afresh before (stream-safe form: ICU reorders a run of marks by
// insertion, so an unbounded run would cost its square). ASCII is
// lower-cased as it stands.
constexpr size_t kChunk = size_t{64} << 10;
constexpr int kMaxNonStarters = 30;

}  // namespace

bool fold_text_into(std::string_view text, size_t limit, std::string& out) {
  const size_t before = out.size();
  auto fail = [&] {
    out.resize(before);
    return false;
  };
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  const icu::Normalizer2* n = nfkc_casefold();
  if (n == nullptr) {
    out += unicode_lower(text);
    return out.size() - before <= limit ? true : fail();
  }
  std::string work;
  std::string spare;
  std::string staged;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    // ASCII up to the character before the next other one.
    size_t end = at;
    while (end < text.size() && bytes[end] < 0x80) ++end;
    const size_t plain_end = end < text.size() && end > at ? end - 1 : end;
    const size_t from = out.size();
    out.resize(from + (plain_end - at));
    char* to = out.data() + from;
    for (size_t i = at; i < plain_end; ++i) {
      const char ch = text[i];
      *to++ = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    if (out.size() - before > limit) return fail();
    at = plain_end;
    if (at >= text.size()) break;
    // The other characters up to the next ASCII one, a chunk at a time.
    size_t stop = at;
    while (stop < text.size() && (bytes[stop] >= 0x80 || stop == at)) ++stop;
    std::string_view stretch = text.substr(at, stop - at);
    staged.clear();
    bool barriers = false;
    int non_starters = 0;
    const auto* sb = reinterpret_cast<const uint8_t*>(stretch.data());
    const auto length = static_cast<int32_t>(stretch.size());
    for (int32_t i = 0; i < length;) {
      const int32_t here = i;
      UChar32 ch = 0;
      U8_NEXT(sb, i, length, ch);
      const bool fresh = ch >= 0 && n->hasBoundaryBefore(ch);
      non_starters = fresh ? 0 : non_starters + 1;
      if (fresh && staged.size() >= kChunk) {
        if (!fold_into(staged, out, work, spare, barriers) || out.size() - before > limit) return fail();
        staged.clear();
        barriers = false;
      } else if (non_starters > kMaxNonStarters) {
        staged += kBarrierUtf8;
        barriers = true;
        non_starters = 1;
      }
      if (ch == kBarrier) {
        staged += "\xEF\xBF\xBD";
      } else {
        staged.append(stretch.data() + here, static_cast<size_t>(i - here));
      }
    }
    if (!fold_into(staged, out, work, spare, barriers) || out.size() - before > limit) return fail();
    at = stop;
  }
  return true;
}

std::string fold_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!fold_text_into(text, SIZE_MAX, out)) return unicode_lower(text);
  return out;
}

size_t fold_cut(std::string_view text, size_t from) {
  for (size_t i = from; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') return i + 1;
  }
  return text.size();
}

namespace {

bool word_char(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }
bool mark_char(UChar32 c) { return (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }

// A character of a script written without spaces between words, or whose
// words take their particles and endings without a space (Hangul).
bool no_space_char(UChar32 c, UScriptCode script) {
  // Iteration and prolonged-sound marks of Japanese, which ICU counts as
  // common to several scripts.
  if (c == 0x3005 || c == 0x3006 || c == 0x3007 || c == 0x30FC || c == 0x309D || c == 0x309E || c == 0x30FD ||
      c == 0x30FE) {
    return true;
  }
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
    case USCRIPT_HANGUL:
    case USCRIPT_THAI:
    case USCRIPT_LAO:
    case USCRIPT_KHMER:
    case USCRIPT_MYANMAR:
    case USCRIPT_TIBETAN:
    case USCRIPT_YI:
      return true;
    default:
      return false;
  }
}

bool identifier_joiner(char c) { return c == '.' || c == '-' || c == '_' || c == '@' || c == '+'; }

}  // namespace

void DictionaryLetters::add_from(std::string_view folded) {
  const auto* p = reinterpret_cast<const uint8_t*>(folded.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(folded.size(), INT32_MAX));
  bool added = false;
  for (int32_t i = 0; i < n;) {
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c >= 0x80 && dictionary_script_char(c)) {
      letters_.push_back(c);
      added = true;
    }
  }
  if (!added) return;
  std::sort(letters_.begin(), letters_.end());
  letters_.erase(std::unique(letters_.begin(), letters_.end()), letters_.end());
}

bool DictionaryLetters::contains(int32_t c) const { return std::binary_search(letters_.begin(), letters_.end(), c); }

void DictionaryLetters::add_stretches_from(std::string_view pattern, std::string_view separators) {
  if (too_many_) return;
  std::string stretch;
  auto end_stretch = [&] {
    if (stretch.empty() || too_many_) return;
    if (std::find(stretches_.begin(), stretches_.end(), stretch) == stretches_.end()) {
      stretches_.push_back(stretch);
    }
    stretch.clear();
    if (stretches_.size() > kMostStretches) {
      too_many_ = true;
      stretches_.clear();
    }
  };
  size_t at = 0;
  while (at < pattern.size()) {
    size_t end = pattern.find_first_of(separators, at);
    if (end == std::string_view::npos) end = pattern.size();
    const std::string_view word = pattern.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(word.data());
    int32_t i = 0;
    UChar32 c = 0;
    U8_NEXT(p, i, static_cast<int32_t>(std::min<size_t>(word.size(), INT32_MAX)), c);
    if (c >= 0x80 && dictionary_script_char(c)) {
      stretch += word;
    } else {
      end_stretch();
    }
  }
  end_stretch();
}

bool DictionaryLetters::may_meet(std::string_view span) const {
  if (too_many_ || stretches_.empty()) return true;
  return std::any_of(stretches_.begin(), stretches_.end(),
                     [&](const std::string& s) { return span.find(s) != std::string_view::npos; });
}

void split_units_to(std::string_view s, UnitSink sink, void* context, const DictionaryLetters* wanted) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  int32_t start = -1;
  FoldedUnit unit;
  int32_t last_end = -1;  // where the last word ended
  bool broken = false;
  UScriptCode script_of_word = USCRIPT_COMMON;  // the first script of the word's letters
  // The dictionary span being read: its end and where its words start.
  int32_t span_begin = 0;
  int32_t span_end = 0;
  std::vector<size_t> span_starts;
  size_t next_start = 0;
  auto flush = [&](int32_t at) {
    if (start >= 0) {
      unit.text = s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start));
      sink(context, unit);
      last_end = at;
      broken = false;
    }
    start = -1;
  };
  // A word begins at `at`: after a joiner that follows the last word
  // directly, it is that identifier's next part.
  auto begin = [&](int32_t at, bool no_space, bool dictionary, bool joined) {
    start = at;
    unit.no_space = no_space;
    unit.dictionary = dictionary;
    unit.joined = joined || (last_end >= 0 && at == last_end + 1 && identifier_joiner(s[static_cast<size_t>(last_end)]));
    unit.broken = broken || (last_end < 0 && at > 0);
  };
  auto take = [&](int32_t at, UScriptCode script) {
    const bool neutral = script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
    if (start >= 0 && (unit.no_space || (!neutral && script_of_word != USCRIPT_COMMON && script != script_of_word))) {
      flush(at);
    }
    if (start < 0) {
      begin(at, false, false, false);
      script_of_word = USCRIPT_COMMON;
    }
    if (!neutral) script_of_word = script;
  };
  while (i < n) {
    const int32_t at = i;
    if (p[i] < 0x80) {
      const char ch = static_cast<char>(p[i++]);
      const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
      if (letter || (ch >= '0' && ch <= '9')) {
        take(at, letter ? USCRIPT_LATIN : USCRIPT_COMMON);
        // The rest of an ASCII word at once: within a Latin or neutral
        // word, an ASCII letter or digit ends nothing.
        if (!unit.no_space && (script_of_word == USCRIPT_LATIN || script_of_word == USCRIPT_COMMON)) {
          while (i < n && p[i] < 0x80) {
            const char next = static_cast<char>(p[i]);
            const bool next_letter = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
            if (!next_letter && !(next >= '0' && next <= '9')) break;
            if (next_letter) script_of_word = USCRIPT_LATIN;
            ++i;
          }
        }
      } else {
        flush(at);
        broken = true;
      }
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !word_char(c)) {
      flush(at);
      broken = true;
      continue;
    }
    if (mark_char(c) && start >= 0) continue;  // joins the word before it
    if (at >= span_end && dictionary_script_char(c)) {
      // A new span of a dictionary script: its words, from the iterator.
      span_begin = at;
      span_end = i;
      bool looked_for = wanted == nullptr || wanted->contains(c);
      while (span_end < n) {
        int32_t next = span_end;
        UChar32 d = 0;
        U8_NEXT(p, next, n, d);
        if (d < 0 || !(dictionary_script_char(d) || mark_char(d))) break;
        looked_for = looked_for || wanted->contains(d);
        span_end = next;
      }
      const std::string_view span =
          s.substr(static_cast<size_t>(span_begin), static_cast<size_t>(span_end - span_begin));
      looked_for = looked_for && (wanted == nullptr || wanted->may_meet(span));
      // An identifier takes the word next to its joiner: a span that
      // touches one is split, so that the identifier ends where it would.
      looked_for = looked_for || (span_begin > 0 && identifier_joiner(s[static_cast<size_t>(span_begin) - 1])) ||
                   (span_end < n && identifier_joiner(s[static_cast<size_t>(span_end)]));
      if (looked_for) {
        span_starts = dictionary_word_starts(
            s.substr(static_cast<size_t>(span_begin), static_cast<size_t>(span_end - span_begin)));
      } else {
        span_starts.assign(1, 0);  // one word: no run meets it
      }
      next_start = 0;
    }
    if (at < span_end) {
      const auto offset = static_cast<size_t>(at - span_begin);
      while (next_start < span_starts.size() && span_starts[next_start] < offset) ++next_start;
      const bool word_start = next_start < span_starts.size() && span_starts[next_start] == offset;
      flush(at);
      begin(at, true, true, at > span_begin && !word_start);
      continue;
    }
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(c, &status);
    if (U_FAILURE(status)) script = USCRIPT_COMMON;
    if (no_space_char(c, script)) {
      flush(at);
      begin(at, true, false, false);
      unit.joined = false;  // Hangul and its kin: every character a word
      continue;
    }
    take(at, script);
  }
  flush(n);
}

void split_words_to(std::string_view s, WordSink sink, void* context) {
  struct Into {
    WordSink sink;
    void* context;
  } into{sink, context};
  split_units_to(
      s, [](void* c, const FoldedUnit& u) { static_cast<Into*>(c)->sink(static_cast<Into*>(c)->context, u.text, u.no_space); },
      &into);
}

bool word_affixes_to(std::string_view w, AffixSink sink, void* context) {
  auto f = [&](std::string_view part) { return sink(context, part); };
  // More than twice the longest part may not be stood for.
  if (w.size() > 4 * 2 * kMaxAffixLetters) return false;
  std::array<size_t, 4 * 2 * kMaxAffixLetters + 1> at{};  // byte offset of each character, and the end
  std::array<size_t, 4 * 2 * kMaxAffixLetters + 1> letters{};  // letters before each character
  size_t m = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  const auto n = static_cast<int32_t>(w.size());
  for (int32_t i = 0; i < n;) {
    at[m] = static_cast<size_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    letters[m + 1] = letters[m] + (c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 ? 1 : 0);
    ++m;
  }
  at[m] = w.size();
  if (m > 2 * kMaxAffixLetters) return false;
  const size_t least = std::max<size_t>(3, (m + 1) / 2);
  for (size_t k = std::min(m, kMaxAffixLetters + 1); k-- > least;) {
    if (letters[k] >= 3 && f(w.substr(0, at[k]))) return true;
    if (letters[m] - letters[m - k] >= 3 && f(w.substr(at[m - k]))) return true;
  }
  return false;
}


std::vector<FoldedWord> folded_words(std::string_view text, bool gaps) {
  std::vector<FoldedWord> out;
  const std::string folded = fold_text(text);
  split_units(folded, [&](const FoldedUnit& u) {
    if (gaps && !out.empty() && gap_between(u.broken, out.back().dictionary, u.dictionary)) {
      out.push_back(FoldedWord{std::string(), false, false, true});
    }
    out.push_back(FoldedWord{std::string(u.text), u.no_space, u.dictionary, false});
  });
  return out;
}

}  // namespace zelph
