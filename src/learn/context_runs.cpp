#include "learn/context_runs.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <string.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "api/route_request.hpp"
#include "learn/letter_fold.hpp"
#include "learn/word_breaks.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// The normalised form of a kind: every word preceded and followed by
// kUnitSep, texts apart by kTextBreak (which no run holds, so that no run
// spans two texts).
constexpr char kUnitSep = '\x1f';
constexpr char kTextBreak = '\x1d';
// Between two words with no word boundary between them (the characters of
// one word of a dictionary script, the parts of an identifier, the words of
// a user) kInner stands in place of kUnitSep: a run is met only where it
// starts and ends at kUnitSep.
constexpr char kInner = '\x1e';
constexpr const char* kSeparators = "\x1f\x1e";

bool separator(char c) { return c == kUnitSep || c == kInner; }

size_t char_count(std::string_view w) {
  size_t n = 0;
  for (const char c : w) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

bool holds_unfolded_letter(std::string_view w) {
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  const auto n = static_cast<int32_t>(w.size());
  for (int32_t i = 0; i < n;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c >= 0 && unfolded_latin_letter(c)) return true;
  }
  return false;
}

// Whether two normalised words of as many characters are alike but where
// one holds a letter folding leaves outside ASCII and the other a letter.
bool letters_alike_but_unsure(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const uint8_t*>(a.data());
  const auto* pb = reinterpret_cast<const uint8_t*>(b.data());
  const auto na = static_cast<int32_t>(a.size());
  const auto nb = static_cast<int32_t>(b.size());
  int32_t i = 0;
  int32_t j = 0;
  bool unsure = false;
  while (i < na && j < nb) {
    UChar32 ca = 0;
    UChar32 cb = 0;
    U8_NEXT(pa, i, na, ca);
    U8_NEXT(pb, j, nb, cb);
    if (ca == cb) continue;
    const bool a_letter = ca >= 0 && (U_GET_GC_MASK(ca) & U_GC_L_MASK) != 0;
    const bool b_letter = cb >= 0 && (U_GET_GC_MASK(cb) & U_GC_L_MASK) != 0;
    if (!a_letter || !b_letter || !(unfolded_latin_letter(ca) || unfolded_latin_letter(cb))) return false;
    unsure = true;
  }
  return unsure && i == na && j == nb;
}

// Distinct words of a learner's texts whose unsure comparison is kept.
constexpr size_t kMaxUnsureWords = 4096;

constexpr std::array<std::string_view, kTextKinds> kKindNames = {"question", "system",   "user",
                                                                 "history",  "passages", "tools"};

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

// Appends the comparison form of `text` (valid UTF-8, starting where
// normalisation starts afresh) to `out`: NFKC with case folding, decomposed,
// marks removed and letters folded, recomposed. `work` and `spare` are
// scratch space.
bool fold_into(std::string_view text, std::string& out, std::string& work, std::string& spare) {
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
    out += work;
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
  icu::StringByteSink<std::string> sink(&out);
  c->normalizeUTF8(0, icu::StringPiece(work.data(), static_cast<int32_t>(work.size())), sink, nullptr, status);
  return U_SUCCESS(status);
}

// `text` in its comparison form (invalid UTF-8 read as U+FFFD first),
// appended to `out`; false, with `out` cleared, once the result would pass
// `limit` bytes (a compatibility character grows to up to eighteen
// characters). ASCII is lower-cased as it stands; every stretch of other
// characters, with the ASCII character before it, goes through ICU in
// pieces cut where normalisation starts afresh, so that what is appended is
// what one pass over the whole text gives, and a text past the limit costs
// no more than the limit.
bool normalise_into(std::string_view text, size_t limit, std::string& out) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  const icu::Normalizer2* n = nfkc_casefold();
  std::string work;
  std::string spare;
  constexpr size_t kPiece = size_t{64} << 10;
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
    if (out.size() > limit) {
      out.clear();
      return false;
    }
    at = plain_end;
    if (at >= text.size()) break;
    // The other characters up to the next ASCII one (where normalisation
    // starts afresh), a piece at most at a time.
    size_t stop = at;
    while (stop < text.size() && (bytes[stop] >= 0x80 || stop == at)) ++stop;
    std::string_view stretch = text.substr(at, stop - at);
    while (!stretch.empty()) {
      size_t cut = stretch.size();
      if (cut > kPiece && n != nullptr) {
        // Back from a character boundary, by a few characters at most, to
        // one that normalisation starts afresh before; without one near, the
        // piece is cut at the character.
        const auto* sb = reinterpret_cast<const uint8_t*>(stretch.data());
        const auto length = static_cast<int32_t>(std::min(stretch.size(), kPiece + 4));
        const size_t first = utf8_cut(stretch, kPiece);
        auto pos = static_cast<int32_t>(first);
        bool found = false;
        for (int back = 0; pos > 0 && back < 256 && !found; ++back) {
          UChar32 ch = 0;
          int32_t next = pos;
          U8_NEXT(sb, next, length, ch);
          found = ch >= 0 && n->hasBoundaryBefore(ch);
          if (!found) U8_BACK_1(sb, 0, pos);
        }
        cut = found ? static_cast<size_t>(pos) : first;
        if (cut == 0) cut = first;
      }
      if (!fold_into(stretch.substr(0, cut), out, work, spare) || out.size() > limit) {
        out.clear();
        return false;
      }
      stretch.remove_prefix(cut);
    }
    at = stop;
  }
  return true;
}

std::string normalise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (!normalise_into(text, SIZE_MAX, out)) return unicode_lower(text);
  return out;
}

// What normalising may make of a text a requester or learner sends:
// beyond it the text is not read (a run is then not written, and a
// learner's turn keeps nothing that copies its texts).
size_t normalised_limit(size_t text_bytes) { return 3 * text_bytes + 64; }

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

// One word of normalised text as for_each_unit finds it.
struct Unit {
  std::string_view text;
  bool no_space = false;  // a character of a script without spaces
  bool dictionary = false;  // of a script whose words ICU's dictionaries find
  // No word boundary before it: the next character of a dictionary word, or
  // the next part of an identifier (letters or digits joined by one of
  // . - _ @ + with nothing else between).
  bool joined = false;
  // Characters that are no word's (white space, punctuation) stand before it.
  bool broken = false;
};

bool identifier_joiner(char c) { return c == '.' || c == '-' || c == '_' || c == '@' || c == '+'; }

// Calls emit(unit) for every word of normalised text, in order: a run of
// letters, marks and digits of one script (digits and marks go with any),
// or one character of a script without spaces with the marks that follow
// it. In the scripts split by dictionary, the word break iterator tells
// which characters start a word. ASCII is classified without ICU.
template <typename Emit>
void for_each_unit(std::string_view s, Emit&& emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  int32_t start = -1;
  Unit unit;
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
      emit(unit);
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
      // A new span of dictionary script: its words, from the iterator.
      span_begin = at;
      span_end = i;
      while (span_end < n) {
        int32_t next = span_end;
        UChar32 d = 0;
        U8_NEXT(p, next, n, d);
        if (d < 0 || !(dictionary_script_char(d) || mark_char(d))) break;
        span_end = next;
      }
      span_starts = dictionary_word_starts(s.substr(static_cast<size_t>(span_begin), static_cast<size_t>(span_end - span_begin)));
      next_start = 0;
    }
    if (at < span_end) {
      while (next_start < span_starts.size() && span_starts[next_start] + static_cast<size_t>(span_begin) < static_cast<size_t>(at)) {
        ++next_start;
      }
      const bool word_start = next_start < span_starts.size() && span_starts[next_start] + static_cast<size_t>(span_begin) == static_cast<size_t>(at);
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

// The longest word a beginning or an end of which may stand for it counts
// with: names are short, and the parts tried stay within it.
constexpr size_t kMaxAffixLetters = 64;

// Calls f(part) for every beginning and end of the normalised word `w` that
// may stand for it (at least three letters, at least half of the word's
// characters, fewer than the word's, at most kMaxAffixLetters), the longest
// first, until f returns true.
template <typename F>
bool any_affix(std::string_view w, F&& f) {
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

struct Word {
  std::string text;
  bool no_space = false;
  bool dictionary = false;
  bool gap = false;  // punctuation or a space beside a word of a dictionary script: no run spans it
};

// Whether a break stands between two words: what stands between them is no
// word's, and one of them is of a script split by dictionary (whose runs
// never span punctuation).
bool gap_between(bool broken, bool dictionary_before, bool dictionary_after) {
  return broken && (dictionary_before || dictionary_after);
}

// The words of `text`; with `gaps`, a gap word stands where gap_between says.
std::vector<Word> words_in(std::string_view text, bool gaps = false) {
  std::vector<Word> out;
  const std::string norm = normalise(text);
  for_each_unit(norm, [&](const Unit& u) {
    if (gaps && !out.empty() && gap_between(u.broken, out.back().dictionary, u.dictionary)) {
      out.push_back(Word{std::string(), false, false, true});
    }
    out.push_back(Word{std::string(u.text), u.no_space, u.dictionary, false});
  });
  return out;
}

// A run's written text: words apart by a blank, nothing beside a character
// of a script without spaces; reading it again gives the same words.
// With `forms`, a word of id `symbols[i]` is written in its form there when
// it has one.
std::string run_text(const std::vector<Word>& units, size_t first, size_t count,
                     const std::vector<std::string>* forms = nullptr, const std::vector<int32_t>* symbols = nullptr) {
  std::string out;
  for (size_t i = first; i < first + count; ++i) {
    if (i > first && !units[i].no_space && !units[i - 1].no_space) out.push_back(' ');
    const std::string* form = nullptr;
    if (forms != nullptr && symbols != nullptr && (*symbols)[i] >= 0) {
      const std::string& f = (*forms)[static_cast<size_t>((*symbols)[i])];
      if (!f.empty()) form = &f;
    }
    out += form != nullptr ? *form : units[i].text;
  }
  return out;
}

// The words of a list of pieces, and a suffix automaton over them, which
// tells for each word the longest run ending there that a text writes: the
// text is read once, the pieces once (binary lifting on the suffix links
// keeps the read of the pieces within n log n).
class RunFinder {
 public:
  explicit RunFinder(const std::vector<std::string>& pieces) {
    for (size_t p = 0; p < pieces.size(); ++p) {
      std::vector<Word> units = words_in(pieces[p], true);
      if (units.empty()) continue;
      if (!units_.empty()) {
        // A symbol no text holds keeps runs within a piece.
        units_.push_back(Word{});
        symbols_.push_back(-1 - static_cast<int32_t>(p));
      }
      for (Word& u : units) {
        if (u.gap) {
          // And within the words a gap leaves on either side.
          symbols_.push_back(-1 - static_cast<int32_t>(p));
          units_.push_back(std::move(u));
          continue;
        }
        auto [it, fresh] = ids_.try_emplace(u.text, static_cast<int32_t>(ids_.size()));
        if (fresh) spaced_.push_back(!u.no_space);
        symbols_.push_back(it->second);
        units_.push_back(std::move(u));
      }
      piece_spans_.emplace_back(units_.size() - 1, units.size());
      piece_of_span_.push_back(p);
    }
    build();
  }

  // The pieces' index of each piece with words, in the order of the spans.
  const std::vector<size_t>& pieces_with_words() const { return piece_of_span_; }

  // Words of the learner's text standing for words of the pieces by a
  // beginning or an end (see context_runs.hpp): the beginnings and ends of
  // the pieces' words that may stand for them, made on first use.
  void allow_affixes() {
    if (affixes_ready_) return;
    affixes_ready_ = true;
    id_texts_.resize(ids_.size());
    id_chars_.resize(ids_.size());
    for (const auto& entry : ids_) {
      const auto id = entry.second;
      id_texts_[static_cast<size_t>(id)] = entry.first;
      id_chars_[static_cast<size_t>(id)] = char_count(entry.first);
      if (!spaced_[static_cast<size_t>(id)]) continue;
      spaced_ids_.push_back(id);
      if (holds_unfolded_letter(entry.first)) unsure_ids_.push_back(id);
      any_affix(entry.first, [&](std::string_view part) {
        affix_ids_.try_emplace(std::string(part), id);
        return false;
      });
    }
  }

  // Runs keep the learner's word where a longer one stood for a word of the
  // pieces (a learner's side); else the shorter of the two (two turns'
  // runs narrowed).
  void keep_learner_forms() { learner_forms_ = true; }

  // Notes the words of the pieces that `canonical` (a text of the learner)
  // writes as they are: no other word of the learner's stands for them.
  void note_exact(std::string_view canonical) {
    if (exact_anywhere_.empty()) exact_anywhere_.assign(ids_.size(), false);
    size_t at = 0;
    while (at < canonical.size()) {
      size_t end = canonical.find_first_of(kSeparators, at);
      if (end == std::string_view::npos) end = canonical.size();
      if (auto id = ids_.find(canonical.substr(at, end - at)); id != ids_.end()) {
        exact_anywhere_[static_cast<size_t>(id->second)] = true;
      }
      at = end + 1;
    }
  }

  // The form each word of the pieces takes in a run: the learner's word
  // where only another word of the learner's stood for it, else empty (its
  // own).
  using Forms = std::vector<std::string>;

  bool empty() const { return units_.empty(); }
  size_t size() const { return units_.size(); }
  const std::vector<Word>& units() const { return units_; }

  // For each word, the length in words of the longest run ending there
  // that `canonical` (a kind's normalised form) writes.
  // With `forms`, the learner's side: a word stands for a word of the
  // pieces it begins or ends, or that begins or ends it (allow_affixes
  // first), and `forms` gets the form each word of the pieces takes.
  std::vector<uint32_t> longest_runs(std::string_view canonical, Forms* forms = nullptr) const {
    const std::vector<uint32_t> best = matched(canonical, forms);
    std::vector<uint32_t> out(units_.size(), 0);
    uint32_t prev = 0;
    for (size_t e = 0; e < units_.size(); ++e) {
      uint32_t want = prev + 1;
      while (want > 0 && !occurs(best, e, want)) --want;
      out[e] = want;
      prev = want;
    }
    return out;
  }

  // Whether `canonical` writes every piece whole (a piece without words is
  // written by any text): one read of the text for all the pieces.
  bool writes_every_piece(std::string_view canonical) const {
    const std::vector<uint32_t> best = matched(canonical);
    return std::all_of(piece_spans_.begin(), piece_spans_.end(), [&](const std::pair<size_t, size_t>& span) {
      return occurs(best, span.first, static_cast<uint32_t>(span.second));
    });
  }

  // Which pieces with words (in the order of pieces_with_words) `canonical`
  // writes whole, added to `found`.
  void mark_written(std::string_view canonical, std::vector<bool>& found) const {
    const std::vector<uint32_t> best = matched(canonical);
    for (size_t i = 0; i < piece_spans_.size(); ++i) {
      if (!found[i]) found[i] = occurs(best, piece_spans_[i].first, static_cast<uint32_t>(piece_spans_[i].second));
    }
  }

  // The runs of `kind` that `longest` gives, none inside another, each word
  // in its form of `forms` when given, with `bytes`; a single character of a
  // script without spaces is none.
  void runs_of(TextKind kind, const std::vector<uint32_t>& longest, ContextRuns& out, const Forms* forms = nullptr,
               uint64_t bytes = 0) const {
    // First word and count of each run, both rising.
    std::vector<std::pair<size_t, size_t>> spans;
    size_t words = 0;
    for (size_t e = 0; e < longest.size(); ++e) {
      const uint32_t l = longest[e];
      if (l == 0) continue;
      if (e + 1 < longest.size() && longest[e + 1] > l) continue;  // the next word's run holds this one
      if (l == 1 && units_[e].no_space) continue;
      spans.emplace_back(e + 1 - l, l);
      words += l;
    }
    // Runs that overlap much (a text chosen to write every long part of a
    // template but never the whole) are joined: a requester then writes
    // more than the learner did, and what is kept stays within twice the
    // words of the pieces.
    if (words > 2 * units_.size()) {
      std::vector<std::pair<size_t, size_t>> joined;
      for (auto [first, count] : spans) {
        if (!joined.empty() && first <= joined.back().first + joined.back().second) {
          joined.back().second = std::max(joined.back().second, first + count - joined.back().first);
        } else {
          joined.emplace_back(first, count);
        }
      }
      spans = std::move(joined);
    }
    const size_t before = out.size();
    for (auto [first, count] : spans) {
      ContextRun run{kind, run_text(units_, first, count, forms, &symbols_), bytes};
      if (std::find(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), run) == out.end()) {
        out.push_back(std::move(run));
      }
    }
  }

 private:
  // For each state of the automaton, the length of its longest string that
  // `canonical` writes (0: none), read in one pass over the text.
  std::vector<uint32_t> matched(std::string_view canonical, Forms* forms = nullptr) const {
    std::vector<uint32_t> best(len_.size(), 0);
    std::vector<bool> exact;
    if (forms != nullptr) {
      forms->assign(ids_.size(), std::string());
      exact.assign(ids_.size(), false);
    }
    // Matching statistics: the state and length of the longest suffix of
    // the text read so far that the pieces hold.
    int32_t v = 0;
    uint32_t l = 0;
    size_t at = 0;
    while (at < canonical.size()) {
      size_t end = canonical.find_first_of(kSeparators, at);
      if (end == std::string_view::npos) end = canonical.size();
      const std::string_view word = canonical.substr(at, end - at);
      at = end + 1;
      if (word.empty()) continue;
      int32_t c = -1;
      if (word[0] != kTextBreak) {
        if (auto id = ids_.find(word); id != ids_.end()) {
          c = id->second;
          if (forms != nullptr) exact[static_cast<size_t>(c)] = true;
        } else if (forms != nullptr) {
          c = stood_for(word, *forms);
        }
      }
      if (c < 0) {
        v = 0;
        l = 0;
        continue;
      }
      while (v != 0 && !next_[static_cast<size_t>(v)].contains(c)) {
        v = link_[static_cast<size_t>(v)];
        l = len_[static_cast<size_t>(v)];
      }
      if (auto t = next_[static_cast<size_t>(v)].find(c); t != next_[static_cast<size_t>(v)].end()) {
        v = t->second;
        ++l;
      } else {
        v = 0;
        l = 0;
      }
      best[static_cast<size_t>(v)] = std::max(best[static_cast<size_t>(v)], l);
    }
    if (forms != nullptr) {
      for (size_t id = 0; id < exact.size(); ++id) {
        if (exact[id]) (*forms)[id].clear();
      }
    }
    // What a state's longer strings hold, their suffixes hold as well.
    for (int32_t s : by_len_desc_) {
      const int32_t p = link_[static_cast<size_t>(s)];
      if (best[static_cast<size_t>(s)] > 0 && p > 0) {
        best[static_cast<size_t>(p)] = std::max(best[static_cast<size_t>(p)], len_[static_cast<size_t>(p)]);
      }
    }
    return best;
  }

  // The word of the pieces that the learner's `word` stands for by a
  // beginning or an end, or that the comparison cannot tell from it (-1:
  // none); `word` is recorded as that word's form, the shortest when several
  // stand for it, so that a run is one the learner writes. A word of the
  // pieces that a text of the learner writes as it is stands for itself only.
  int32_t stood_for(std::string_view word, Forms& forms) const {
    int32_t found = -1;
    if (auto it = affix_ids_.find(word); it != affix_ids_.end() && !exact_anywhere(it->second)) {
      found = it->second;
    } else {
      any_affix(word, [&](std::string_view part) {
        auto id = ids_.find(part);
        if (id == ids_.end() || !spaced_[static_cast<size_t>(id->second)] || exact_anywhere(id->second)) return false;
        found = id->second;
        return true;
      });
      if (found >= 0 && !learner_forms_) return found;  // the shorter form: the piece's own
    }
    if (found < 0) found = unsure_of(word);
    if (found < 0) return -1;
    std::string& form = forms[static_cast<size_t>(found)];
    if (form.empty() || word.size() < form.size()) form = std::string(word);
    return found;
  }

  bool exact_anywhere(int32_t id) const {
    return !exact_anywhere_.empty() && exact_anywhere_[static_cast<size_t>(id)];
  }

  // The word of the pieces of `word`'s length in characters that differs
  // from it only where one of the two holds a Latin letter that folding
  // leaves outside ASCII (-1: none).
  int32_t unsure_of(std::string_view word) const {
    if (unsure_ids_.empty() && !holds_unfolded_letter(word)) return -1;
    if (auto seen = unsure_memo_.find(word); seen != unsure_memo_.end()) return seen->second;
    int32_t found = -1;
    const size_t chars = char_count(word);
    const std::vector<int32_t>& candidates = holds_unfolded_letter(word) ? spaced_ids_ : unsure_ids_;
    for (int32_t id : candidates) {
      if (exact_anywhere(id) || id_chars_[static_cast<size_t>(id)] != chars) continue;
      if (letters_alike_but_unsure(word, id_texts_[static_cast<size_t>(id)])) {
        found = id;
        break;
      }
    }
    if (unsure_memo_.size() < kMaxUnsureWords) unsure_memo_.emplace(std::string(word), found);
    return found;
  }

  void build() {
    len_.push_back(0);
    link_.push_back(0);
    next_.emplace_back();
    int32_t last = 0;
    ends_.reserve(symbols_.size());
    for (int32_t c : symbols_) {
      const auto cur = static_cast<int32_t>(len_.size());
      len_.push_back(len_[static_cast<size_t>(last)] + 1);
      link_.push_back(0);
      next_.emplace_back();
      int32_t p = last;
      while (p != -1 && !next_[static_cast<size_t>(p)].contains(c)) {
        next_[static_cast<size_t>(p)][c] = cur;
        p = p == 0 ? -1 : link_[static_cast<size_t>(p)];
      }
      if (p != -1) {
        const int32_t q = next_[static_cast<size_t>(p)][c];
        if (len_[static_cast<size_t>(p)] + 1 == len_[static_cast<size_t>(q)]) {
          link_[static_cast<size_t>(cur)] = q;
        } else {
          const auto clone = static_cast<int32_t>(len_.size());
          len_.push_back(len_[static_cast<size_t>(p)] + 1);
          link_.push_back(link_[static_cast<size_t>(q)]);
          next_.push_back(next_[static_cast<size_t>(q)]);
          while (p != -1) {
            auto& edges = next_[static_cast<size_t>(p)];
            auto it = edges.find(c);
            if (it == edges.end() || it->second != q) break;
            it->second = clone;
            p = p == 0 ? -1 : link_[static_cast<size_t>(p)];
          }
          link_[static_cast<size_t>(q)] = clone;
          link_[static_cast<size_t>(cur)] = clone;
        }
      }
      last = cur;
      ends_.push_back(cur);
    }
    // States by length, longest first.
    by_len_desc_.resize(len_.size() - 1);
    for (size_t s = 1; s < len_.size(); ++s) by_len_desc_[s - 1] = static_cast<int32_t>(s);
    std::sort(by_len_desc_.begin(), by_len_desc_.end(),
              [&](int32_t a, int32_t b) { return len_[static_cast<size_t>(a)] > len_[static_cast<size_t>(b)]; });
    // Ancestors by powers of two.
    up_.push_back(link_);
    for (size_t j = 1; (size_t{1} << j) < len_.size(); ++j) {
      std::vector<int32_t> level(len_.size());
      for (size_t s = 0; s < len_.size(); ++s) level[s] = up_[j - 1][static_cast<size_t>(up_[j - 1][s])];
      up_.push_back(std::move(level));
    }
  }

  // Whether the run of `l` words ending at word `e` is one the text holds.
  bool occurs(const std::vector<uint32_t>& best, size_t e, uint32_t l) const {
    if (symbols_[e] < 0) return false;
    int32_t s = ends_[e];
    if (len_[static_cast<size_t>(s)] < l) return false;
    // The shortest ancestor still at least `l` long holds that run.
    for (size_t j = up_.size(); j-- > 0;) {
      const int32_t t = up_[j][static_cast<size_t>(s)];
      if (t != 0 && len_[static_cast<size_t>(t)] >= l) s = t;
    }
    return best[static_cast<size_t>(s)] >= l;
  }

  std::vector<Word> units_;
  std::vector<int32_t> symbols_;
  std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> ids_;
  std::vector<uint32_t> len_;
  std::vector<int32_t> link_;
  std::vector<std::unordered_map<int32_t, int32_t>> next_;  // each state's edges by word
  std::vector<int32_t> ends_;  // the state of the pieces' prefix ending at each word
  std::vector<std::pair<size_t, size_t>> piece_spans_;  // each piece's last word and count of words
  std::vector<size_t> piece_of_span_;                    // the piece of each span
  std::vector<bool> spaced_;                             // by word id: of a script written with spaces
  std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> affix_ids_;
  bool affixes_ready_ = false;
  bool learner_forms_ = false;
  std::vector<bool> exact_anywhere_;        // by word id: a text of the learner writes it as it is
  std::vector<std::string_view> id_texts_;  // by word id
  std::vector<size_t> id_chars_;            // by word id: its characters
  std::vector<int32_t> spaced_ids_;         // words of scripts written with spaces
  std::vector<int32_t> unsure_ids_;         // those holding a letter folding leaves outside ASCII
  mutable std::unordered_map<std::string, int32_t, RandomStringHash, std::equal_to<>> unsure_memo_;
  std::vector<int32_t> by_len_desc_;
  std::vector<std::vector<int32_t>> up_;
};

// Whether the last word of `canon` (ending at its last separator) is of a
// script split by dictionary.
bool last_unit_dictionary(std::string_view canon) {
  if (canon.size() < 2) return false;
  const size_t before = canon.find_last_of(kSeparators, canon.size() - 2);
  const size_t at = before == std::string_view::npos ? 0 : before + 1;
  const auto* p = reinterpret_cast<const uint8_t*>(canon.data());
  const auto n = static_cast<int32_t>(canon.size());
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(p, i, n, c);
  return c >= 0x80 && dictionary_script_char(c);
}

// Adds the words of `text` to `canon`, each followed by a separator (the
// first preceded by one). False when its normalised form passes
// normalised_limit. `norm` is scratch space.
bool append_words(std::string& canon, std::string_view text, std::string& norm, bool& any, bool whole = false) {
  if (canon.empty()) canon.push_back(kUnitSep);
  norm.clear();
  norm.reserve(text.size());
  if (!normalise_into(text, normalised_limit(text.size()), norm)) return false;
  for_each_unit(norm, [&](const Unit& u) {
    if (any) {
      if (whole || u.joined) {
        canon.back() = kInner;
      } else if (gap_between(u.broken, last_unit_dictionary(canon), u.dictionary)) {
        canon.push_back(kTextBreak);
        canon.push_back(kUnitSep);
      }
    }
    canon += u.text;
    canon.push_back(kUnitSep);
    any = true;
  });
  return true;
}

// Ends a text added to `canon`: no run spans two.
void end_text(std::string& canon, bool any) {
  if (any) {
    canon.push_back(kTextBreak);
    canon.push_back(kUnitSep);
  }
}

// Adds `text` to `canon` as one text: its words, each between separators
// (with `whole`, the text is one identifier: no word boundary inside it).
// False when its normalised form passes normalised_limit.
bool append_text(std::string& canon, std::string_view text, bool whole = false) {
  std::string norm;
  bool any = false;
  if (!append_words(canon, text, norm, any, whole)) return false;
  end_text(canon, any);
  return true;
}

bool looks_like_json(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

// Adds the keys and values of a JSON text to `canon`, each a text of its
// own (the text itself when it is not JSON). False when one passes its
// bound.
bool append_json(std::string& canon, std::string_view text) {
  if (!looks_like_json(text)) return append_text(canon, text);
  auto parsed = parse_json(text);
  if (!parsed.ok()) return append_text(canon, text);
  bool ok = true;
  auto walk = [&](auto& self, const boost::json::value& v) -> void {
    if (!ok) return;
    if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        ok = ok && append_text(canon, std::string_view(member.key().data(), member.key().size()));
        self(self, member.value());
      }
    } else if (v.is_array()) {
      for (const auto& element : v.get_array()) self(self, element);
    } else if (v.is_string()) {
      ok = append_text(canon, std::string_view(v.get_string().data(), v.get_string().size()));
    } else if (v.is_number()) {
      ok = append_text(canon, write_json(v));
    }
  };
  walk(walk, *parsed);
  return ok;
}

bool system_role(const ChatMessage& m) { return m.role == "system" || m.role == "developer"; }

// Calls f(text, json) for every text of `kind` that RequestTexts::of_request
// reads from `request`, in its order (`json`: read as its keys and values),
// until f returns false; false then.
template <typename F>
bool each_text_of(const RouteRequest& request, TextKind kind, F&& f) {
  const ChatMessage* question = last_user_question(request.messages);
  switch (kind) {
    case TextKind::Question:
      return question == nullptr || f(std::string_view(question->content), false);
    case TextKind::System:
      for (const ChatMessage& m : request.messages) {
        if (&m != question && system_role(m) && !f(std::string_view(m.content), false)) return false;
      }
      return true;
    case TextKind::User:
      return !request.user || f(std::string_view(*request.user), false);
    case TextKind::History:
      for (const ChatMessage& m : request.messages) {
        if (&m != question && !system_role(m) && !f(std::string_view(m.content), m.tool_call_id.has_value())) {
          return false;
        }
        for (const ToolCall& call : m.tool_calls) {
          if (!f(std::string_view(call.arguments), true)) return false;
        }
      }
      return true;
    case TextKind::Passages:
      for (const Chunk& chunk : request.context) {
        if (!f(std::string_view(chunk.text), false)) return false;
        if (chunk.source && !f(std::string_view(*chunk.source), false)) return false;
      }
      return true;
    case TextKind::Tools:
      for (const ToolSpec& tool : request.tools) {
        if (!f(std::string_view(tool.description), false)) return false;
        if (!tool.parameters.is_null() && !f(std::string_view(write_json(tool.parameters)), true)) return false;
      }
      // The schema an answer must follow goes to the model as the tools' do.
      return !request.response_format || f(std::string_view(write_json(*request.response_format)), true);
  }
  return true;
}

// A schema's size is not kept: its keys and strings are counted (a walk
// without copies), with a few bytes for every other value.
size_t schema_bytes(const boost::json::value& v) {
  if (v.is_object()) {
    size_t n = 2;
    for (const auto& member : v.get_object()) n += member.key().size() + 4 + schema_bytes(member.value());
    return n;
  }
  if (v.is_array()) {
    size_t n = 2;
    for (const auto& element : v.get_array()) n += 1 + schema_bytes(element);
    return n;
  }
  return v.is_string() ? v.get_string().size() + 2 : 24;
}

// For each kind, the most bytes a requester's text of it may take for
// `runs` to be met (requester_bytes_bound); no bound for the question nor
// for a kind no run names.
std::array<uint64_t, kTextKinds> requester_bounds(const ContextRuns& runs) {
  std::array<uint64_t, kTextKinds> learner{};
  std::array<uint64_t, kTextKinds> held{};
  std::array<bool, kTextKinds> named{};
  for (const ContextRun& r : runs) {
    const auto k = static_cast<size_t>(r.kind);
    named[k] = true;
    learner[k] = std::max(learner[k], r.bytes);
    held[k] += r.text.size();
  }
  std::array<uint64_t, kTextKinds> out{};
  for (size_t k = 0; k < kTextKinds; ++k) {
    const bool bounded = named[k] && k != static_cast<size_t>(TextKind::Question);
    out[k] = bounded ? requester_bytes_bound(learner[k] > 0 ? learner[k] : held[k]) : UINT64_MAX;
  }
  return out;
}

// A run as the normalised form of a kind writes it: each word between
// separators. Empty when it holds no word.
std::string run_pattern(std::string_view text) {
  std::string out;
  for_each_unit(normalise(text), [&](const Unit& u) {
    if (out.empty()) out.push_back(kUnitSep);
    out += u.text;
    out.push_back(kUnitSep);
  });
  return out;
}

// Where `pattern` (run_pattern) first stands in `canonical` at or after
// `from` (the offset of its first separator; npos: nowhere), every separator
// of the pattern meeting either separator of the text. With
// `on_boundaries`, its first and last separator must be word boundaries:
// the run is neither a piece of a longer identifier nor part of a longer
// word of a dictionary script.
size_t find_run(std::string_view canonical, std::string_view pattern, size_t from, bool on_boundaries) {
  if (pattern.size() < 2 || canonical.size() < pattern.size()) return std::string_view::npos;
  const size_t first_end = pattern.find(kUnitSep, 1);
  const std::string_view head = pattern.substr(1, first_end - 1);
  size_t at = from + 1;
  while (at + pattern.size() - 1 <= canonical.size()) {
    const void* hit = memmem(canonical.data() + at, canonical.size() - at, head.data(), head.size());
    if (hit == nullptr) return std::string_view::npos;
    const auto h = static_cast<size_t>(static_cast<const char*>(hit) - canonical.data());
    const size_t start = h - 1;
    if (start + pattern.size() > canonical.size()) return std::string_view::npos;
    bool ok = on_boundaries ? canonical[start] == kUnitSep : separator(canonical[start]);
    for (size_t i = first_end; ok && i < pattern.size(); ++i) {
      const char want = pattern[i];
      const char got = canonical[start + i];
      ok = want == kUnitSep ? separator(got) : want == got;
    }
    if (ok && on_boundaries) ok = canonical[start + pattern.size() - 1] == kUnitSep;
    if (ok) return start;
    at = h + 1;
  }
  return std::string_view::npos;
}

// A long text is normalised and searched a piece at a time, so that a run
// found early ends its read: a first piece of about kFirstPiece bytes (runs
// mostly stand near a text's start), then each twice the last, up to
// kReadPiece.
constexpr size_t kFirstPiece = 256;
constexpr size_t kReadPiece = size_t{4} << 10;

// Up to this many runs of a kind are each looked for in a text directly;
// more are looked for together (RunFinder), in one read of it.
constexpr size_t kRunsLookedForAlone = 16;

// Which of the runs of one kind, all with words, the texts given one after
// another write: `found` in the order of the runs.
class KindSearch {
 public:
  explicit KindSearch(const std::vector<const ContextRun*>& runs) : found_(runs.size(), false), left_(runs.size()) {
    for (const ContextRun* r : runs) {
      patterns_.push_back(run_pattern(r->text));
      if (patterns_.back().empty()) wordless_ = true;
    }
    if (runs.size() > kRunsLookedForAlone) {
      std::vector<std::string> pieces;
      for (const ContextRun* r : runs) pieces.push_back(r->text);
      finder_.emplace(pieces);
    }
  }

  // A run of no word: written nowhere.
  bool wordless() const { return wordless_; }
  bool all_found() const { return left_ == 0; }

  // Looks in `canonical` (a normalised form) for the runs not found yet.
  void read(std::string_view canonical) {
    if (finder_) {
      // Every run in one read; those it finds inside a longer word or
      // identifier are looked for again on the text's word boundaries.
      std::vector<bool> seen = found_;
      finder_->mark_written(canonical, seen);
      const bool inner = canonical.find(kInner) != std::string_view::npos;
      for (size_t i = 0; i < seen.size(); ++i) {
        if (!seen[i] || found_[i]) continue;
        if (inner && find_run(canonical, patterns_[i], 0, true) == std::string_view::npos) continue;
        found_[i] = true;
        --left_;
      }
      return;
    }
    read_from(canonical, 0);
  }

  // Whether the runs are looked for one by one, so that a text may be read
  // a piece at a time (read_from).
  bool piecewise() const { return !finder_; }

  // Looks for the runs not found yet in what `canonical` holds from `from`
  // on, and in as much before it as a run could start in.
  void read_from(std::string_view canonical, size_t from) {
    for (size_t i = 0; i < patterns_.size(); ++i) {
      if (found_[i]) continue;
      const size_t at = from > patterns_[i].size() ? from - patterns_[i].size() : 0;
      if (find_run(canonical, patterns_[i], at, true) != std::string_view::npos) {
        found_[i] = true;
        --left_;
      }
    }
  }

 private:
  std::vector<std::string> patterns_;
  std::optional<RunFinder> finder_;
  std::vector<bool> found_;
  size_t left_ = 0;
  bool wordless_ = false;
};

std::vector<const ContextRun*> runs_of_kind(const ContextRuns& runs, size_t kind) {
  std::vector<const ContextRun*> out;
  for (const ContextRun& r : runs) {
    if (static_cast<size_t>(r.kind) == kind) out.push_back(&r);
  }
  return out;
}

}  // namespace

void RequestTexts::add_json(TextKind kind, std::string_view text) {
  if (over_bound_) return;
  bytes_[static_cast<size_t>(kind)] += text.size();
  if (!append_json(canon_[static_cast<size_t>(kind)], text)) {
    over_bound_ = true;
    for (std::string& c : canon_) std::string().swap(c);
  }
}

std::string_view text_kind_name(TextKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::span<const std::string_view> text_kind_names() { return kKindNames; }

std::optional<TextKind> text_kind_named(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<TextKind>(i);
  }
  return std::nullopt;
}

void RequestTexts::add(TextKind kind, std::string_view text) {
  if (over_bound_) return;
  bytes_[static_cast<size_t>(kind)] += text.size();
  // A user is one identifier: a run of it is met by the whole user only.
  if (!append_text(canon_[static_cast<size_t>(kind)], text, kind == TextKind::User)) {
    over_bound_ = true;
    for (std::string& c : canon_) std::string().swap(c);
  }
}

void RequestTexts::set_question(std::string_view question) {
  canon_[static_cast<size_t>(TextKind::Question)].clear();
  bytes_[static_cast<size_t>(TextKind::Question)] = 0;
  add(TextKind::Question, question);
}

RequestTexts RequestTexts::of_request(const RouteRequest& request) {
  RequestTexts texts;
  for (size_t k = 0; k < kTextKinds; ++k) {
    const auto kind = static_cast<TextKind>(k);
    each_text_of(request, kind, [&](std::string_view text, bool json) {
      if (json) {
        texts.add_json(kind, text);
      } else {
        texts.add(kind, text);
      }
      return !texts.over_bound_;
    });
  }
  // The sizes a requester's are measured by, from the request as given.
  if (!texts.over_bound_) texts.bytes_ = request_text_bytes_by_kind(request);
  return texts;
}

std::array<uint64_t, kTextKinds> request_text_bytes_by_kind(const RouteRequest& request) {
  std::array<uint64_t, kTextKinds> bytes{};
  auto at = [&](TextKind k) -> uint64_t& { return bytes[static_cast<size_t>(k)]; };
  const ChatMessage* question = last_user_question(request.messages);
  if (request.user) at(TextKind::User) += request.user->size();
  for (const ChatMessage& m : request.messages) {
    if (&m == question) {
      at(TextKind::Question) += m.content.size();
    } else if (system_role(m)) {
      at(TextKind::System) += m.content.size();
    } else {
      at(TextKind::History) += m.content.size();
    }
    for (const ToolCall& call : m.tool_calls) at(TextKind::History) += call.arguments.size();
  }
  for (const Chunk& chunk : request.context) {
    at(TextKind::Passages) += chunk.text.size() + (chunk.source ? chunk.source->size() : 0);
  }
  for (const ToolSpec& tool : request.tools) at(TextKind::Tools) += tool.description.size() + schema_bytes(tool.parameters);
  if (request.response_format) at(TextKind::Tools) += schema_bytes(*request.response_format);
  return bytes;
}

size_t request_text_bytes(const RouteRequest& request) {
  size_t total = 0;
  for (const uint64_t b : request_text_bytes_by_kind(request)) total += b;
  return total;
}

namespace {
// request_writes, reading at most `budget` bytes of the request's texts:
// nothing when the answer needs more than that.
std::optional<bool> request_writes_within(const RouteRequest& request, const ContextRuns& runs, size_t budget) {
  if (runs.empty()) return true;
  // Every bound before anything is read: a text of a guessed size is never
  // read.
  const std::array<uint64_t, kTextKinds> bounds = requester_bounds(runs);
  const std::array<uint64_t, kTextKinds> sizes = request_text_bytes_by_kind(request);
  for (size_t k = 0; k < kTextKinds; ++k) {
    if (sizes[k] > bounds[k]) return false;
  }
  for (size_t k = 0; k < kTextKinds; ++k) {
    const std::vector<const ContextRun*> mine = runs_of_kind(runs, k);
    if (mine.empty()) continue;
    KindSearch search(mine);
    if (search.wordless()) return false;
    bool readable = true;
    bool spent = false;
    std::string canonical;
    std::string norm;
    // Takes `n` more bytes from the budget, or says it has run out.
    auto take = [&](size_t n) {
      if (n > budget) {
        spent = true;
        return false;
      }
      budget -= n;
      return true;
    };
    // A user is one identifier, read whole.
    const bool whole = static_cast<TextKind>(k) == TextKind::User;
    each_text_of(request, static_cast<TextKind>(k), [&](std::string_view text, bool json) {
      canonical.clear();
      if (json || whole || !search.piecewise()) {
        if (!take(text.size())) return false;
        if (!(json ? append_json(canonical, text) : append_text(canonical, text, whole))) {
          readable = false;
          return false;
        }
        search.read(canonical);
        return !search.all_found();
      }
      // A long text a piece at a time, each cut before a white space (where
      // a word and normalisation both end, and the next piece starts apart
      // from the last), until its runs are found.
      bool any = false;
      size_t piece = kFirstPiece;
      while (!text.empty()) {
        size_t cut = text.size();
        if (cut > piece) {
          const size_t space = text.find_first_of(" \n\t", piece);
          cut = space == std::string_view::npos ? text.size() : space;
        }
        piece = std::min(piece * 2, kReadPiece);
        const size_t from = canonical.size();
        if (!take(cut)) return false;
        if (!append_words(canonical, text.substr(0, cut), norm, any)) {
          readable = false;
          return false;
        }
        text.remove_prefix(cut);
        search.read_from(canonical, from);
        if (search.all_found()) return false;
      }
      end_text(canonical, any);
      return true;
    });
    if (spent) return std::nullopt;
    if (!readable || !search.all_found()) return false;
  }
  return true;
}
}  // namespace

bool request_writes(const RouteRequest& request, const ContextRuns& runs) {
  return *request_writes_within(request, runs, std::numeric_limits<size_t>::max());
}

size_t request_writes_bytes(const RouteRequest& request, const ContextRuns& runs) {
  const std::array<uint64_t, kTextKinds> bounds = requester_bounds(runs);
  const std::array<uint64_t, kTextKinds> sizes = request_text_bytes_by_kind(request);
  std::array<bool, kTextKinds> named{};
  for (const ContextRun& r : runs) named[static_cast<size_t>(r.kind)] = true;
  size_t total = 0;
  for (size_t k = 0; k < kTextKinds; ++k) {
    if (sizes[k] > bounds[k]) return 0;  // refused unread
    if (named[k]) total += sizes[k];
  }
  return total;
}

boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request) {
  if (request_text_bytes(request) < kTextReadOnPoolFrom) co_return RequestTexts::of_request(request);
  auto read = [&] { return RequestTexts::of_request(request); };
  co_return co_await run_blocking(read);
}

boost::asio::awaitable<bool> await_request_writes(const RouteRequest& request, const ContextRuns& runs) {
  auto check = [&] { return request_writes(request, runs); };
  if (request_writes_bytes(request, runs) < kTextReadOnPoolFrom) co_return check();
  // Runs are mostly found near a text's start: the first pieces are read
  // here, and only a read that must go on past them moves to the pool
  // (where it starts again; what was read here costs under a millisecond).
  if (const std::optional<bool> early = request_writes_within(request, runs, kTextReadOnPoolFrom)) co_return *early;
  co_return co_await run_blocking(check);
}

bool RequestTexts::writes(const ContextRun& run) const { return writes_all(ContextRuns{run}); }

bool RequestTexts::writes_all(const ContextRuns& runs) const {
  if (runs.empty()) return true;
  if (over_bound_) return false;
  const std::array<uint64_t, kTextKinds> bounds = requester_bounds(runs);
  for (size_t k = 0; k < kTextKinds; ++k) {
    if (bytes_[k] > bounds[k]) return false;
  }
  // The runs of each kind are searched for together, in one read of that
  // kind's text, however many runs a route holds.
  for (size_t k = 0; k < kTextKinds; ++k) {
    const std::vector<const ContextRun*> mine = runs_of_kind(runs, k);
    if (mine.empty()) continue;
    KindSearch search(mine);
    if (search.wordless()) return false;
    search.read(canon_[k]);
    if (!search.all_found()) return false;
  }
  return true;
}

namespace {

// Whether a normalised word is of a script without spaces (its first
// character tells).
bool no_space_word(std::string_view w) {
  if (w.empty() || static_cast<unsigned char>(w[0]) < 0x80) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  const auto n = static_cast<int32_t>(w.size());
  int32_t i = 0;
  UChar32 c = 0;
  U8_NEXT(p, i, n, c);
  if (c < 0) return false;
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) script = USCRIPT_COMMON;
  return no_space_char(c, script);
}

// Each run as the learner's own text writes it when read as a requester's:
// a run found inside a longer word of a dictionary script or inside an
// identifier (Jane in jane.doe) grows to the whole word or identifier the
// learner wrote, which a requester must then write. A run its words'
// forms keep apart from any place of the learner's text stays as it is.
void as_the_learner_writes(ContextRuns& runs, const RequestTexts& learner) {
  for (ContextRun& run : runs) {
    const std::string_view canon = learner.canonical(run.kind);
    const std::string pattern = run_pattern(run.text);
    if (pattern.empty() || find_run(canon, pattern, 0, true) != std::string_view::npos) continue;
    const size_t at = find_run(canon, pattern, 0, false);
    if (at == std::string_view::npos) continue;
    size_t first = at;
    while (first > 0 && canon[first] == kInner) first = canon.find_last_of(kSeparators, first - 1);
    size_t last = at + pattern.size() - 1;
    while (last != std::string_view::npos && canon[last] == kInner) last = canon.find_first_of(kSeparators, last + 1);
    if (last == std::string_view::npos) continue;
    std::vector<Word> words;
    size_t w = first + 1;
    while (w < last) {
      const size_t end = canon.find_first_of(kSeparators, w);
      const std::string_view unit = canon.substr(w, end - w);
      words.push_back(Word{std::string(unit), no_space_word(unit), false, false});
      w = end + 1;
    }
    if (!words.empty()) run.text = run_text(words, 0, words.size());
  }
  // Two runs grown to one word are one run.
  ContextRuns unique;
  for (ContextRun& run : runs) {
    auto same = std::find(unique.begin(), unique.end(), run);
    if (same == unique.end()) {
      unique.push_back(std::move(run));
    } else {
      same->bytes = std::max(same->bytes, run.bytes);
    }
  }
  runs = std::move(unique);
}

}  // namespace

ContextRuns find_context_runs(const std::vector<std::string>& pieces, const RequestTexts& learner) {
  ContextRuns out;
  RunFinder finder(pieces);
  if (finder.empty()) return out;
  finder.allow_affixes();
  finder.keep_learner_forms();
  // A word a text of the learner writes as it is is copied from there, not
  // from another word it begins or ends.
  for (size_t k = 0; k < kTextKinds; ++k) finder.note_exact(learner.canonical(static_cast<TextKind>(k)));
  const std::vector<Word>& units = finder.units();
  RunFinder::Forms forms;
  // The question copies exactly: every asker of the shape writes its runs,
  // so a word it begins or ends is none of them.
  const std::vector<uint32_t> asked = finder.longest_runs(learner.canonical(TextKind::Question));
  finder.runs_of(TextKind::Question, asked, out, nullptr, learner.bytes(TextKind::Question));
  // The words of those runs are the question's, in no other kind's run.
  std::vector<bool> asked_word(units.size(), false);
  for (size_t e = 0; e < units.size(); ++e) {
    const uint32_t l = asked[e];
    if (l == 0 || (l == 1 && units[e].no_space)) continue;
    for (size_t i = e + 1 - l; i <= e; ++i) asked_word[i] = true;
  }
  for (size_t k = 1; k < kTextKinds; ++k) {
    const auto kind = static_cast<TextKind>(k);
    if (learner.canonical(kind).empty()) continue;
    std::vector<uint32_t> longest = finder.longest_runs(learner.canonical(kind), &forms);
    size_t since = 0;  // words since the last word of the question
    for (size_t e = 0; e < units.size(); ++e) {
      if (asked_word[e]) {
        longest[e] = 0;
        since = 0;
        continue;
      }
      ++since;
      longest[e] = std::min<uint32_t>(longest[e], static_cast<uint32_t>(since));
    }
    finder.runs_of(kind, longest, out, &forms, learner.bytes(kind));
  }
  as_the_learner_writes(out, learner);
  return out;
}

ContextRuns narrow_context_runs(const ContextRuns& held, const ContextRuns& fresh) {
  ContextRuns out;
  for (size_t k = 0; k < kTextKinds; ++k) {
    const auto kind = static_cast<TextKind>(k);
    std::vector<std::string> pieces;
    uint64_t bytes = 0;
    for (const ContextRun& r : held) {
      if (r.kind != kind) continue;
      pieces.push_back(r.text);
      bytes = std::max(bytes, r.bytes);
    }
    if (pieces.empty()) continue;
    // What the other turn copied from any of its texts, or its question
    // wrote, keeps the held run in its held kind: only words that turn wrote
    // without a text of its own writing them were no context words. (Were a
    // copy from another kind of text dropped, a template two turns copied
    // from their system text and their chat would be served to everyone.)
    RequestTexts other;
    for (const ContextRun& r : fresh) {
      other.add(kind, r.text);
      if (r.kind == kind) bytes = std::max(bytes, r.bytes);
    }
    if (other.canonical(kind).empty()) continue;
    RunFinder finder(pieces);
    finder.allow_affixes();
    RunFinder::Forms forms;
    const std::vector<uint32_t> longest = finder.longest_runs(other.canonical(kind), &forms);
    finder.runs_of(kind, longest, out, &forms, bytes);
  }
  return out;
}

std::vector<std::string> template_literal_pieces(std::string_view tmpl) {
  std::vector<std::string> pieces;
  size_t at = 0;
  while (at < tmpl.size()) {
    const size_t open = tmpl.find("{{", at);
    const size_t close = open == std::string_view::npos ? std::string_view::npos : tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) {
      // An unclosed "{{" is copied as written.
      pieces.emplace_back(tmpl.substr(at));
      break;
    }
    if (open > at) pieces.emplace_back(tmpl.substr(at, open - at));
    at = close + 2;
  }
  return pieces;
}

std::vector<std::string> constant_argument_texts(std::string_view args_template) {
  std::vector<std::string> out;
  auto parsed = parse_json(args_template);
  if (!parsed.ok()) return out;
  auto walk = [&](auto& self, const boost::json::value& v) -> void {
    if (v.is_object()) {
      for (const auto& member : v.get_object()) self(self, member.value());
    } else if (v.is_array()) {
      for (const auto& element : v.get_array()) self(self, element);
    } else if (v.is_string()) {
      for (std::string& piece : template_literal_pieces(std::string_view(v.get_string().data(), v.get_string().size()))) {
        out.push_back(std::move(piece));
      }
    } else if (v.is_number()) {
      out.push_back(write_json(v));
    }
  };
  walk(walk, *parsed);
  return out;
}

WordSet words_of_runs(const ContextRuns& runs) {
  WordSet words;
  for (const ContextRun& r : runs) {
    for (Word& u : words_in(r.text)) {
      // A run keeps the learner's word, which may be longer than the word
      // it stands for: that word's beginnings and ends are held too.
      if (!u.no_space) {
        any_affix(u.text, [&](std::string_view part) {
          words.emplace(part);
          return false;
        });
      }
      words.insert(std::move(u.text));
    }
  }
  return words;
}

std::vector<std::string> normalised_words(std::string_view text) {
  std::vector<std::string> out;
  for (Word& u : words_in(text)) out.push_back(std::move(u.text));
  return out;
}

bool word_in_runs(std::string_view word, const WordSet& words) {
  if (words.contains(word)) return true;
  return any_affix(word, [&](std::string_view part) { return words.contains(part); });
}

std::string normalised_run_text(std::string_view text) {
  const std::vector<Word> units = words_in(text);
  return units.empty() ? std::string() : run_text(units, 0, units.size());
}

bool context_runs_within_bounds(const ContextRuns& runs, size_t max_text) {
  if (runs.size() > kMaxContextRuns) return false;
  size_t bytes = 0;
  for (const ContextRun& r : runs) bytes += r.text.size();
  return bytes <= max_context_run_bytes(max_text);
}

}  // namespace zelph
