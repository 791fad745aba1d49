#include "learn/clock_words.hpp"

#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "learn/word_breaks.hpp"

namespace zelph {

namespace {

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using NameSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

// The longest name looked up, in bytes folded: a word past it is no name,
// and is not folded further.
constexpr size_t kMaxNameBytes = 64;

// A word is looked up in the name set only when a small filter over the
// folded names lets it through: most words of a text are no name, and the
// filter answers them from a few cache lines, without the set's hash.
constexpr size_t kFilterBits = size_t{1} << 17;

uint64_t filter_hash(std::string_view folded) {
  uint64_t h = 0xcbf29ce484222325ULL ^ folded.size();
  for (const char ch : folded) h = (h ^ static_cast<unsigned char>(ch)) * 0x100000001b3ULL;
  return h ^ (h >> 29);
}

struct NameFilter {
  std::array<uint64_t, kFilterBits / 64> bits{};

  static size_t first(uint64_t h) { return h & (kFilterBits - 1); }
  static size_t second(uint64_t h) { return (h >> 32) & (kFilterBits - 1); }
  void add(std::string_view folded) {
    const uint64_t h = filter_hash(folded);
    for (const size_t bit : {first(h), second(h)}) bits[bit / 64] |= uint64_t{1} << (bit % 64);
  }
  bool may_hold(std::string_view folded) const {
    const uint64_t h = filter_hash(folded);
    for (const size_t bit : {first(h), second(h)}) {
      if ((bits[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
    }
    return true;
  }
};

struct ClockNames {
  NameSet words;          // folded names of the scripts written with spaces
  NameFilter word_filter;  // over `words`
  NameSet dictionary;     // names of the scripts written without (no case)
  NameSet dictionary_prefixes;  // every proper prefix of those, by character
  size_t dictionary_max_bytes = 0;

  bool holds_word(std::string_view folded) const {
    return word_filter.may_hold(folded) && words.contains(folded);
  }
};

// What an ASCII byte is to the masking: most of a system text is ASCII,
// and is told from this table without decoding.
enum AsciiClass : uint8_t { kOtherByte, kSpaceByte, kDigitByte, kLetterByte };
constexpr std::array<uint8_t, 128> kAsciiClass = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0x09; c <= 0x0D; ++c) t[c] = kSpaceByte;
  t[' '] = kSpaceByte;
  for (int c = '0'; c <= '9'; ++c) t[c] = kDigitByte;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = kLetterByte;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = kLetterByte;
  return t;
}();

// The next character of `text` at `at` (U+FFFD's stand-in, a negative
// value, for an invalid byte), and where the one after it starts.
UChar32 next_char(std::string_view text, size_t& at) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    ++at;
    return byte;
  }
  UChar32 c;
  int32_t i = static_cast<int32_t>(at);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  at = static_cast<size_t>(i);
  return c;
}

// ASCII is told without ICU: most of a system text is.
bool is_space(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(c);
}
bool is_number(UChar32 c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}
bool is_mark(UChar32 c) { return c >= 0x80 && (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0; }
bool is_letter(UChar32 c) {
  if (c < 0x80) return c >= 0 && ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}
bool is_dictionary(UChar32 c) { return c >= 0x0E00 && dictionary_script_char(c); }

void append_utf8(UChar32 c, std::string& out) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

// One run of letters and marks within a token: whether its letters are of
// a script split by dictionary (a mark goes with the letter before it).
struct Run {
  size_t start = 0;
  size_t end = 0;
  size_t chars = 0;
  bool dictionary = false;
};

// The runs of letters of `text[from, to)`, each given to `f` with its
// folded form (simple case folding, the form names are kept in; left
// empty past kMaxNameBytes, and for a dictionary run, whose letters have no
// case).
template <typename F>
void for_each_run(std::string_view text, size_t from, size_t to, std::string& folded, F&& f) {
  size_t at = from;
  while (at < to) {
    size_t next = at;
    UChar32 c = next_char(text, next);
    if (!is_letter(c)) {
      at = next;
      continue;
    }
    Run run{at, at, 0, is_dictionary(c)};
    folded.clear();
    bool too_long = false;
    while (at < to) {
      next = at;
      c = next_char(text, next);
      if (!is_letter(c)) break;
      const bool dictionary = is_dictionary(c) || (run.dictionary && is_mark(c));
      if (dictionary != run.dictionary) break;
      if (!run.dictionary && !too_long) {
        if (c < 0x80) {
          folded.push_back(static_cast<char>(c | 0x20));
        } else {
          append_utf8(u_foldCase(c, U_FOLD_CASE_DEFAULT), folded);
        }
        too_long = folded.size() > kMaxNameBytes;
      }
      ++run.chars;
      at = next;
    }
    run.end = at;
    if (too_long) folded.clear();
    f(run);
  }
}

void add_name(ClockNames& names, const icu::UnicodeString& name) {
  std::string text;
  name.toUTF8String(text);
  std::string folded;
  for_each_run(text, 0, text.size(), folded, [&](const Run& run) {
    // One letter is a word of its own far more often than a name.
    if (run.chars < 2) return;
    if (!run.dictionary) {
      if (!folded.empty()) names.words.insert(folded);
      return;
    }
    if (run.end - run.start > kMaxNameBytes) return;
    names.dictionary.emplace(text.substr(run.start, run.end - run.start));
    names.dictionary_max_bytes = std::max(names.dictionary_max_bytes, run.end - run.start);
    for (size_t at = run.start; at < run.end;) {
      next_char(text, at);
      if (at < run.end) names.dictionary_prefixes.emplace(text.substr(run.start, at - run.start));
    }
  });
}

void add_symbols(ClockNames& names, const icu::DateFormatSymbols& symbols) {
  using S = icu::DateFormatSymbols;
  for (const S::DtContextType context : {S::FORMAT, S::STANDALONE}) {
    for (const S::DtWidthType width : {S::WIDE, S::ABBREVIATED}) {
      int32_t count = 0;
      const icu::UnicodeString* months = symbols.getMonths(count, context, width);
      for (int32_t i = 0; months != nullptr && i < count; ++i) add_name(names, months[i]);
      const icu::UnicodeString* days = symbols.getWeekdays(count, context, width);
      for (int32_t i = 0; days != nullptr && i < count; ++i) add_name(names, days[i]);
    }
  }
}

ClockNames build_names() {
  ClockNames names;
  int32_t count = 0;
  const icu::Locale* locales = icu::Locale::getAvailableLocales(count);
  for (int32_t i = 0; locales != nullptr && i < count; ++i) {
    // The locale's own calendar, and the Gregorian one, which clocks write
    // in most.
    const icu::Locale& own = locales[i];
    icu::Locale gregorian(own);
    UErrorCode status = U_ZERO_ERROR;
    gregorian.setKeywordValue("calendar", "gregorian", status);
    for (const icu::Locale* locale : {&own, static_cast<const icu::Locale*>(&gregorian)}) {
      status = U_ZERO_ERROR;
      icu::DateFormatSymbols symbols(*locale, status);
      if (U_SUCCESS(status)) add_symbols(names, symbols);
    }
  }
  for (const std::string& word : names.words) names.word_filter.add(word);
  return names;
}

const ClockNames& clock_names() {
  static const ClockNames names = build_names();
  return names;
}

// The names among the words of the token `text[from, to)`, which holds
// only ASCII: its words are the runs of letters, folded by setting the
// case bit.
void ascii_names(const ClockNames& names, std::string_view text, size_t from, size_t to,
                 std::vector<ByteSpan>& out) {
  char folded[kMaxNameBytes];
  size_t at = from;
  while (at < to) {
    if (kAsciiClass[static_cast<unsigned char>(text[at])] != kLetterByte) {
      ++at;
      continue;
    }
    const size_t start = at;
    while (at < to && kAsciiClass[static_cast<unsigned char>(text[at])] == kLetterByte) {
      if (at - start < kMaxNameBytes) folded[at - start] = static_cast<char>(text[at] | 0x20);
      ++at;
    }
    const size_t length = at - start;
    if (length >= 2 && length <= kMaxNameBytes && names.holds_word(std::string_view(folded, length))) {
      out.push_back(ByteSpan{start, at});
    }
  }
}

// The names among the words of the token `text[from, to)`, which holds a
// character outside ASCII.
void other_names(const ClockNames& names, std::string_view text, size_t from, size_t to, std::string& folded,
                 std::vector<ByteSpan>& out) {
  for_each_run(text, from, to, folded, [&](const Run& run) {
    if (!run.dictionary) {
      if (run.chars >= 2 && !folded.empty() && names.holds_word(folded)) out.push_back(ByteSpan{run.start, run.end});
      return;
    }
    // No word boundaries are written here: the longest name from each
    // character on, extended only while it is the start of some name.
    for (size_t from_char = run.start; from_char < run.end;) {
      size_t end = from_char;
      size_t matched = 0;
      while (end < run.end && end - from_char < names.dictionary_max_bytes) {
        next_char(text, end);
        const std::string_view piece = text.substr(from_char, end - from_char);
        if (names.dictionary.contains(piece)) matched = end;
        if (!names.dictionary_prefixes.contains(piece)) break;
      }
      if (matched != 0) {
        out.push_back(ByteSpan{from_char, matched});
        from_char = matched;
      } else {
        next_char(text, from_char);
      }
    }
  });
}

}  // namespace

std::vector<ByteSpan> clock_spans(std::string_view text) {
  const ClockNames& names = clock_names();
  std::vector<ByteSpan> out;
  std::string folded;
  const size_t size = text.size();
  size_t at = 0;
  while (at < size) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      if (kAsciiClass[byte] == kSpaceByte) {
        ++at;
        continue;
      }
    } else {
      size_t next = at;
      if (is_space(next_char(text, next))) {
        at = next;
        continue;
      }
    }
    // A token: to the next white space, noting a digit in it and whether
    // it is all ASCII.
    const size_t start = at;
    bool number = false;
    bool ascii = true;
    while (at < size) {
      const auto b = static_cast<unsigned char>(text[at]);
      if (b < 0x80) {
        const uint8_t kind = kAsciiClass[b];
        if (kind == kSpaceByte) break;
        number = number || kind == kDigitByte;
        ++at;
        continue;
      }
      ascii = false;
      size_t next = at;
      const UChar32 c = next_char(text, next);
      if (is_space(c)) break;
      number = number || is_number(c);
      at = next;
    }
    if (number) {
      out.push_back(ByteSpan{start, at});
    } else if (ascii) {
      ascii_names(names, text, start, at, out);
    } else {
      other_names(names, text, start, at, folded, out);
    }
  }
  return out;
}

bool is_clock_word(std::string_view word) {
  const ClockNames& names = clock_names();
  if (names.dictionary.contains(word)) return true;
  std::string folded;
  bool found = false;
  for_each_run(word, 0, word.size(), folded, [&](const Run& run) {
    found = run.start == 0 && run.end == word.size() && !run.dictionary && run.chars >= 2 &&
            names.holds_word(folded);
  });
  return found;
}

size_t clock_word_count() { return clock_names().words.size() + clock_names().dictionary.size(); }

}  // namespace zelph
