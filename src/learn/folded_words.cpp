#include "learn/folded_words.hpp"

#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "learn/dictionary_letters.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_breaks.hpp"

namespace zelph {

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
