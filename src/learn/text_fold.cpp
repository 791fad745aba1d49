#include "learn/text_fold.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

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

// Letters written two ways for one: dotless i, Hebrew final forms, the
// Persian forms of yeh and kaf.
UChar32 folded_letter(UChar32 c) {
  switch (c) {
    case 0x0131: return 'i';
    case 0x05DA: return 0x05DB;
    case 0x05DD: return 0x05DE;
    case 0x05DF: return 0x05E0;
    case 0x05E3: return 0x05E4;
    case 0x05E5: return 0x05E6;
    case 0x06CC: return 0x064A;
    case 0x06A9: return 0x0643;
    default: return c;
  }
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
    ch = folded_letter(ch);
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
    for (size_t i = at; i < plain_end; ++i) {
      const char ch = text[i];
      out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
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

// Calls emit(word, no_space) for every word of normalised text, in order:
// a run of letters, marks and digits of one script (digits and marks go
// with any), or one character of a script without spaces with the marks
// that follow it. ASCII is classified without ICU.
}  // namespace

void split_words_to(std::string_view s, WordSink sink, void* context) {
  auto emit = [&](std::string_view w, bool ns) { sink(context, w, ns); };
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  int32_t start = -1;
  bool no_space = false;
  UScriptCode script_of_word = USCRIPT_COMMON;  // the first script of the word's letters
  auto flush = [&](int32_t at) {
    if (start >= 0) emit(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)), no_space);
    start = -1;
  };
  auto take = [&](int32_t at, UScriptCode script) {
    const bool neutral = script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
    if (start >= 0 && (no_space || (!neutral && script_of_word != USCRIPT_COMMON && script != script_of_word))) {
      flush(at);
    }
    if (start < 0) {
      start = at;
      no_space = false;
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
      } else {
        flush(at);
      }
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !word_char(c)) {
      flush(at);
      continue;
    }
    if (mark_char(c) && start >= 0) continue;  // joins the word before it
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode script = uscript_getScript(c, &status);
    if (U_FAILURE(status)) script = USCRIPT_COMMON;
    if (no_space_char(c, script)) {
      flush(at);
      start = at;
      no_space = true;
      continue;
    }
    take(at, script);
  }
  flush(n);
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


std::vector<FoldedWord> folded_words(std::string_view text) {
  std::vector<FoldedWord> out;
  const std::string folded = fold_text(text);
  split_words(folded, [&](std::string_view w, bool ns) { out.push_back(FoldedWord{std::string(w), ns}); });
  return out;
}

}  // namespace zelph
