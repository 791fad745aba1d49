#include "learn/question_data.hpp"

#include <algorithm>
#include <cctype>
#include <array>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "util/json_write.hpp"
#include "util/random_hash.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Short words that names and titles share with every other text: a
// template saying "the" or "of" says nothing of the person who asked.
constexpr std::array<std::string_view, 23> kCommonWords = {
    "the", "of", "and", "or", "an", "in", "on", "at", "to", "for", "by", "with",
    "from", "de", "la", "le", "von", "van", "mr", "mrs", "ms", "dr", "st"};

bool common_word(std::string_view w) {
  return std::find(kCommonWords.begin(), kCommonWords.end(), w) != kCommonWords.end();
}

bool is_word_cp(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_isalnum(c) || (U_GET_GC_MASK(c) & U_GC_M_MASK) != 0;
}

void append_cp(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, err);
  if (!err) out.append(buf, static_cast<size_t>(n));
}

// One word of a text: a run of letters, digits and marks, lower-cased one
// code point at a time, with where it stands and whether any of its letters
// is a capital.
struct Word {
  size_t begin = 0;
  size_t end = 0;
  std::string low;
  bool upper = false;
};

// Calls fn(word) for every word of `text`, left to right, in one pass.
template <typename F>
void for_each_word(std::string_view text, F&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  Word word;
  bool in_word = false;
  int32_t i = 0;
  while (i < len) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (is_word_cp(c)) {
      if (!in_word) {
        word = Word{static_cast<size_t>(at), 0, {}, false};
        in_word = true;
      }
      word.upper = word.upper || u_isupper(c) || u_istitle(c);
      append_cp(word.low, c < 0x80 ? (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : u_tolower(c));
      continue;
    }
    if (in_word) {
      word.end = static_cast<size_t>(at);
      fn(word);
      in_word = false;
    }
  }
  if (in_word) {
    word.end = text.size();
    fn(word);
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int small_number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

int month_named(std::string_view w) {
  struct Name {
    std::string_view text;
    int month;
  };
  static constexpr std::array<Name, 25> kMonths = {{
      {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},  {"march", 3},     {"mar", 3},   {"april", 4},
      {"apr", 4},     {"may", 5},  {"june", 6},     {"jun", 6},  {"july", 7},      {"jul", 7},   {"august", 8},
      {"aug", 8},     {"september", 9}, {"sep", 9}, {"sept", 9}, {"october", 10}, {"oct", 10}, {"november", 11},
      {"nov", 11},    {"december", 12}, {"dec", 12}, {"", 0},
  }};
  if (w.empty()) return 0;
  for (const Name& n : kMonths) {
    if (n.text == w) return n.month;
  }
  return 0;
}

int ordinal_word(std::string_view w) {
  static constexpr std::array<std::string_view, 20> kOrdinals = {
      "",           "first",      "second",      "third",      "fourth",     "fifth",     "sixth",
      "seventh",    "eighth",     "ninth",       "tenth",      "eleventh",   "twelfth",   "thirteenth",
      "fourteenth", "fifteenth",  "sixteenth",   "seventeenth", "eighteenth", "nineteenth"};
  for (size_t i = 1; i < kOrdinals.size(); ++i) {
    if (kOrdinals[i] == w) return static_cast<int>(i);
  }
  if (w == "twentieth") return 20;
  if (w == "thirtieth") return 30;
  return 0;
}

int tens_word(std::string_view w) {
  if (w == "twenty") return 20;
  if (w == "thirty") return 30;
  return 0;
}

// A day as one word: 1 to 31 in one or two digits, with or without its
// st/nd/rd/th; or an ordinal word.
int day_word(std::string_view w) {
  size_t digits = 0;
  while (digits < w.size() && w[digits] >= '0' && w[digits] <= '9') ++digits;
  if (digits == 0) return ordinal_word(w);
  if (digits > 2) return 0;
  const std::string_view suffix = w.substr(digits);
  if (!suffix.empty() && suffix != "st" && suffix != "nd" && suffix != "rd" && suffix != "th") return 0;
  const int d = small_number(w.substr(0, digits));
  return d >= 1 && d <= 31 ? d : 0;
}

constexpr uint64_t ymd_key(int y, int m, int d) { return static_cast<uint64_t>(y) * 10000 + m * 100 + d; }
constexpr uint64_t md_key(int m, int d) { return static_cast<uint64_t>(m) * 100 + d; }
constexpr uint64_t ym_key(int y, int m) { return static_cast<uint64_t>(y) * 100 + m; }

// The dates of one text, found over its words.
class DateReader {
 public:
  explicit DateReader(std::string_view text) : text_(text) {
    for_each_word(text, [this](const Word& w) { words_.push_back(w); });
  }
  // Over the words of `text`, read already with `for_each_word`.
  DateReader(std::string_view text, std::vector<Word> words) : text_(text), words_(std::move(words)) {}

  // Calls add(year, month, day) for every date named, 0 for a part not
  // named (a day, or a year); a month is always named.
  template <typename F>
  void read(F&& add) const {
    for (size_t i = 0; i < words_.size(); ++i) {
      if (const int m = month_named(words_[i].low)) {
        spelled(i, m, add);
      } else if (all_digits(words_[i].low)) {
        numeric(i, add);
      }
    }
  }

 private:
  std::string_view gap(size_t k) const { return text_.substr(words_[k].end, words_[k + 1].begin - words_[k].end); }
  // Words k and k+1 of one spelled date: a few blanks, commas, full stops
  // or hyphens between them.
  bool near(size_t k) const {
    if (k + 1 >= words_.size()) return false;
    const std::string_view g = gap(k);
    return !g.empty() && g.size() <= 4 &&
           std::all_of(g.begin(), g.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '.' || c == '-'; });
  }
  bool is(size_t k, std::string_view w) const { return k < words_.size() && words_[k].low == w; }
  bool year_at(size_t k) const { return k < words_.size() && words_[k].low.size() == 4 && all_digits(words_[k].low); }
  int year(size_t k) const { return small_number(words_[k].low); }

  // The day that starts at word k: (day, the word after it), or (0, k).
  std::pair<int, size_t> day_from(size_t k) const {
    if (k >= words_.size()) return {0, k};
    if (const int tens = tens_word(words_[k].low); tens != 0 && near(k)) {
      const int unit = ordinal_word(words_[k + 1].low);
      if (unit >= 1 && unit <= 9 && tens + unit <= 31) return {tens + unit, k + 2};
    }
    const int d = day_word(words_[k].low);
    return {d, d != 0 ? k + 1 : k};
  }
  // The day that ends with word k, or 0.
  int day_until(size_t k) const {
    if (k > 0 && near(k - 1)) {
      const int tens = tens_word(words_[k - 1].low);
      const int unit = ordinal_word(words_[k].low);
      if (tens != 0 && unit >= 1 && unit <= 9 && tens + unit <= 31) return tens + unit;
    }
    return day_word(words_[k].low);
  }

  template <typename F>
  void spelled(size_t m_at, int month, F&& add) const {
    // The day before: "2 May", "2nd of May", "the second of May".
    if (m_at > 0 && near(m_at - 1)) {
      size_t k = m_at - 1;
      bool ok = true;
      if (is(k, "of")) {
        ok = k > 0 && near(k - 1);
        if (ok) --k;
      }
      if (const int d = ok ? day_until(k) : 0) add(near(m_at) && year_at(m_at + 1) ? year(m_at + 1) : 0, month, d);
    }
    if (!near(m_at)) return;
    // The day after: "May 2", "May 2nd, 2026", "May the second".
    size_t k = m_at + 1;
    if (is(k, "the") && near(k)) ++k;
    if (!year_at(k)) {
      const auto [d, next] = day_from(k);
      if (d != 0) add(near(next - 1) && year_at(next) ? year(next) : 0, month, d);
      return;
    }
    // "May 2026".
    add(year(k), month, 0);
  }

  template <typename F>
  void numeric(size_t i, F&& add) const {
    // Digits joined by one and the same '/', '.' or '-'.
    auto joined = [&](size_t k, char& sep) {
      if (k + 1 >= words_.size() || !all_digits(words_[k + 1].low)) return false;
      const std::string_view g = gap(k);
      if (g.size() != 1 || (g[0] != '/' && g[0] != '.' && g[0] != '-')) return false;
      if (sep != 0 && g[0] != sep) return false;
      sep = g[0];
      return true;
    };
    char sep = 0;
    if (!joined(i, sep)) return;
    const std::string_view a = words_[i].low;
    const std::string_view b = words_[i + 1].low;
    const bool three = joined(i + 1, sep);
    auto valid = [](int m, int d) { return m >= 1 && m <= 12 && d >= 1 && d <= 31; };
    if (!three) {
      // A month of a year: 2026-05 or 05/2026.
      if (a.size() == 4 && b.size() <= 2 && valid(small_number(b), 1)) add(small_number(a), small_number(b), 0);
      if (a.size() <= 2 && b.size() == 4 && valid(small_number(a), 1)) add(small_number(b), small_number(a), 0);
      return;
    }
    const std::string_view c = words_[i + 2].low;
    if (a.size() == 4 && b.size() <= 2 && c.size() <= 2) {
      if (valid(small_number(b), small_number(c))) add(small_number(a), small_number(b), small_number(c));
      return;
    }
    if (a.size() > 2 || b.size() > 2 || (c.size() != 4 && c.size() != 2)) return;
    // Day and month may come either way round; both readings count.
    const int y = c.size() == 4 ? small_number(c) : 0;
    const int x = small_number(a);
    const int z = small_number(b);
    if (valid(z, x)) add(y, z, x);
    if (valid(x, z)) add(y, x, z);
  }

  std::string_view text_;
  std::vector<Word> words_;
};

// The digits before the point when `s` is a plain number (a sign, digits,
// and a fraction of digits after a point); none otherwise.
std::optional<size_t> plain_number_digits(std::string_view s) {
  s = trim_white_space(s);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  const size_t point = s.find('.');
  const std::string_view whole = s.substr(0, point);
  if (!all_digits(whole)) return std::nullopt;
  if (point != std::string_view::npos && !all_digits(s.substr(point + 1))) return std::nullopt;
  return whole.size();
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the digits of `s` make it an id or a code rather than a version,
// a model or an encoding name (v2, gpt-4o, utf-8, x86_64): five or more
// digits in all (998877, acc-998877, 555-0100), or one word in which
// letters and digits alternate into three runs of digits (a1b2c3,
// 3fa85f64). A plain number is an id from five digits before its point,
// as numbers are from 10,000.
bool id_like_digits(std::string_view s) {
  if (auto whole = plain_number_digits(s)) return *whole >= 5;
  if (std::count_if(s.begin(), s.end(), ascii_digit) >= 5) return true;
  bool mixed = false;
  for_each_word(s, [&](const Word& w) {
    size_t runs = 0;
    for (size_t i = w.begin; i < w.end; ++i) {
      if (ascii_digit(s[i]) && (i == w.begin || !ascii_digit(s[i - 1]))) ++runs;
    }
    mixed = mixed || runs >= 3;
  });
  return mixed;
}

}  // namespace

bool looks_like_email(std::string_view s) {
  // A '.' follows an '@' when the text's last one does: looked up once, not
  // again for every '@' of a text that holds thousands.
  const size_t last_dot = s.rfind('.');
  for (size_t at = s.find('@'); at != std::string_view::npos; at = s.find('@', at + 1)) {
    const bool before = at > 0 && s[at - 1] != ' ' && s[at - 1] != '@';
    const bool after = last_dot != std::string_view::npos && last_dot > at;
    if (before && after) return true;
  }
  return false;
}

bool looks_like_url(std::string_view s) {
  return s.find("://") != std::string_view::npos || ascii_lower(s.substr(0, 4)) == "www.";
}

namespace {

std::string leaf_number_text(const boost::json::value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return format_json_f64(v.get_double());
}

bool large_number(const boost::json::value& v) {
  if (v.is_int64()) return v.get_int64() >= 10000 || v.get_int64() <= -10000;
  if (v.is_uint64()) return v.get_uint64() >= 10000;
  return !(std::fabs(v.get_double()) < 10000);
}

}  // namespace

std::string normalized_value(std::string_view text) {
  text = trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t ws = white_space_len(text.substr(i));
    if (ws > 0) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
      i += ws;
      continue;
    }
    const char c = text[i++];
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

DateKeys dates_in(std::string_view text) {
  DateKeys keys;
  DateReader(text).read([&keys](int y, int m, int d) {
    if (d == 0) {
      if (y != 0) keys.month.insert(ym_key(y, m));
      return;
    }
    keys.day_any_year.insert(md_key(m, d));
    if (y != 0) {
      keys.exact.insert(ymd_key(y, m, d));
      keys.month.insert(ym_key(y, m));
    } else {
      keys.day_no_year.insert(md_key(m, d));
    }
  });
  return keys;
}

bool names_a_date_of(std::string_view text, const DateKeys& dates) {
  if (dates.empty()) return false;
  bool found = false;
  DateReader(text).read([&](int y, int m, int d) {
    if (found) return;
    if (d == 0) {
      found = dates.month.contains(ym_key(y, m));
    } else if (y != 0) {
      found = dates.exact.contains(ymd_key(y, m, d)) || dates.day_no_year.contains(md_key(m, d));
    } else {
      found = dates.day_any_year.contains(md_key(m, d));
    }
  });
  return found;
}

bool holds_a_word_of(std::string_view text, const std::unordered_set<std::string>& words) {
  if (words.empty()) return false;
  bool found = false;
  for_each_word(text, [&](const Word& w) { found = found || words.contains(w.low); });
  return found;
}

std::unordered_set<std::string, RandomStringHash, std::equal_to<>> shape_words(std::string_view question,
                                                                              const std::vector<SlotSpan>& spans) {
  std::unordered_set<std::string, RandomStringHash, std::equal_to<>> words;
  // The spans are sorted by start and never overlap: one walk beside the
  // words.
  size_t next = 0;
  for_each_word(question, [&](const Word& w) {
    while (next < spans.size() && spans[next].end <= w.begin) ++next;
    const bool in_slot = next < spans.size() && spans[next].start < w.end;
    if (!in_slot) words.insert(w.low);
  });
  return words;
}

QuestionData question_data(std::string_view question, const std::vector<SlotSpan>& spans) {
  QuestionData data;
  std::unordered_set<std::string> seen;
  for (const SlotSpan& span : spans) {
    std::string value = normalized_value(span.text);
    if (!value.empty() && seen.insert(value).second) data.values.push_back(std::move(value));
    if (span.kind != SlotType::Text) continue;
    for_each_word(span.text, [&](const Word& w) {
      if (w.low.size() >= 2 && !common_word(w.low)) data.name_words.insert(w.low);
    });
  }
  data.dates = dates_in(question);
  return data;
}

namespace {

// A word written with a capital first and no other: a name, not a code.
bool capitalised_only_first(std::string_view word) {
  const auto* p = reinterpret_cast<const uint8_t*>(word.data());
  const auto len = static_cast<int32_t>(word.size());
  int32_t i = 0;
  bool first = true;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    const bool upper = c >= 0 && (u_isupper(c) || u_istitle(c));
    if (first ? !upper : upper) return false;
    first = false;
  }
  return true;
}

// Whether every word of `word` (normalised) is among `context_words`, or
// holds one at its beginning or end as a context run keeps it.
bool written_in_context(std::string_view word, const WordSet& context_words) {
  const std::vector<std::string> words = normalised_words(word);
  return !words.empty() && std::all_of(words.begin(), words.end(),
                                       [&](const std::string& w) { return word_in_runs(w, context_words); });
}

}  // namespace

bool reads_as_data(std::string_view text, const WordSet* context_words) {
  if (looks_like_email(text) || looks_like_url(text)) return true;
  if (!dates_in(text).empty()) return true;
  bool capital = false;
  for_each_word(text, [&](const Word& w) {
    if (!w.upper || w.end - w.begin < 2) return;
    const std::string_view written = text.substr(w.begin, w.end - w.begin);
    // A name the learner's texts wrote is served only where the requester's
    // texts write it too; a code (ACME, AcmeCorp) stays data.
    if (context_words != nullptr && capitalised_only_first(written) && written_in_context(written, *context_words)) {
      return;
    }
    capital = true;
  });
  if (capital || id_like_digits(text)) return true;
  // Digits without a letter are a time, an amount or an address ("19:30",
  // "$1,500", "8.8.8.8") unless they are a plain number; the names that
  // stay constants (v2, utf-8, gpt-4o) all hold letters.
  const bool digit = std::any_of(text.begin(), text.end(), ascii_digit);
  const bool letter = std::any_of(text.begin(), text.end(), [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) != 0 || static_cast<unsigned char>(c) >= 0x80;
  });
  return digit && !letter && !plain_number_digits(text);
}

std::vector<std::string> declared_constant_arguments(const boost::json::value& parameters,
                                                     const boost::json::value& arguments) {
  std::vector<std::string> declared;
  if (!parameters.is_object() || !arguments.is_object()) return declared;
  const boost::json::value* properties = parameters.get_object().if_contains("properties");
  if (properties == nullptr || !properties->is_object()) return declared;
  for (const auto& member : arguments.get_object()) {
    const boost::json::value* property = properties->get_object().if_contains(member.key());
    if (property == nullptr || !property->is_object()) continue;
    const boost::json::value* fixed = property->get_object().if_contains("const");
    const boost::json::value* listed = property->get_object().if_contains("enum");
    const bool in_enum = listed != nullptr && listed->is_array() &&
                         std::find(listed->get_array().begin(), listed->get_array().end(), member.value()) !=
                             listed->get_array().end();
    if (in_enum || (fixed != nullptr && *fixed == member.value())) declared.emplace_back(member.key());
  }
  return declared;
}

std::optional<std::string> argument_data_outside_question(const boost::json::value& arguments,
                                                          const std::vector<SlotSpan>& spans, const QuestionData& data,
                                                          const std::vector<std::string>& declared,
                                                          const WordSet* context_words) {
  // Every leaf is looked up here: keyed with this process's random keys, so
  // that no texts chosen to collide make the lookups walk long chains.
  std::unordered_set<std::string, RandomStringHash, std::equal_to<>> held;
  for (const SlotSpan& span : spans) held.insert(ascii_lower(span.text));
  const std::unordered_set<std::string_view, RandomStringHash, std::equal_to<>> constants(declared.begin(),
                                                                                         declared.end());

  auto is_data = [&](const boost::json::value& leaf) {
    if (leaf.is_string()) {
      const std::string_view s(leaf.get_string().data(), leaf.get_string().size());
      if (held.contains(ascii_lower(s))) return false;
      return reads_as_data(s, context_words) || holds_a_word_of(s, data.name_words) ||
             names_a_date_of(s, data.dates);
    }
    if (leaf.is_number()) return !held.contains(leaf_number_text(leaf)) && large_number(leaf);
    return false;
  };
  // Depth is bounded by the JSON parser's own limit.
  auto any_data = [&](auto& self, const boost::json::value& v) -> bool {
    if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        if (self(self, member.value())) return true;
      }
      return false;
    }
    if (v.is_array()) {
      for (const auto& element : v.get_array()) {
        if (self(self, element)) return true;
      }
      return false;
    }
    return is_data(v);
  };

  if (!arguments.is_object()) {
    if (any_data(any_data, arguments)) return std::string();
    return std::nullopt;
  }
  for (const auto& member : arguments.get_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    if (constants.contains(name)) continue;
    if (any_data(any_data, member.value())) return std::string(name);
  }
  return std::nullopt;
}

namespace {

// A weekday name (a plural as its singular) or a relative day, as written
// lower-case; empty for any other word.
std::string_view day_named(std::string_view w) {
  static constexpr std::array<std::string_view, 11> kDays = {
      "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday",
      "today",  "tomorrow", "yesterday", "tonight"};
  for (std::string_view d : kDays) {
    if (w == d) return d;
  }
  if (w.size() > 6 && w.back() == 's') {
    const std::string_view stem = w.substr(0, w.size() - 1);
    for (size_t i = 0; i < 7; ++i) {
      if (stem == kDays[i]) return kDays[i];
    }
  }
  return {};
}

enum class NumberKind { None, Zero, Unit, Teen, Tens, Hundred, Scale };

struct NumberWord {
  NumberKind kind = NumberKind::None;
  uint64_t value = 0;
};

NumberWord number_word(std::string_view w) {
  static constexpr std::array<std::string_view, 20> kSmall = {
      "zero",    "one",     "two",       "three",    "four",     "five",    "six",
      "seven",   "eight",   "nine",      "ten",      "eleven",   "twelve",  "thirteen",
      "fourteen", "fifteen", "sixteen",  "seventeen", "eighteen", "nineteen"};
  static constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty",  "forty",  "fifty",
                                                            "sixty",  "seventy", "eighty", "ninety"};
  for (size_t i = 0; i < kSmall.size(); ++i) {
    if (w != kSmall[i]) continue;
    const NumberKind kind = i == 0 ? NumberKind::Zero : i < 10 ? NumberKind::Unit : NumberKind::Teen;
    return NumberWord{kind, i};
  }
  for (size_t i = 0; i < kTens.size(); ++i) {
    if (w == kTens[i]) return NumberWord{NumberKind::Tens, 20 + 10 * i};
  }
  if (w == "hundred") return NumberWord{NumberKind::Hundred, 100};
  if (w == "thousand") return NumberWord{NumberKind::Scale, 1000};
  if (w == "million") return NumberWord{NumberKind::Scale, 1000000};
  if (w == "billion") return NumberWord{NumberKind::Scale, 1000000000};
  return {};
}

// Whether two number words with `gap` between them belong to one number:
// only white space and at most one hyphen ("forty-two", "four two").
bool number_gap(std::string_view gap) {
  if (gap.empty()) return false;
  size_t hyphens = 0;
  size_t i = 0;
  while (i < gap.size()) {
    if (gap[i] == '-') {
      if (++hyphens > 1) return false;
      ++i;
      continue;
    }
    const size_t ws = white_space_len(gap.substr(i));
    if (ws == 0) return false;
    i += ws;
  }
  return true;
}

// Reads the numbers a run of number words says, one word at a time: a word
// that cannot carry on the number being read starts the next one, so
// "four two one one" says four numbers and "two thousand and five" one.
// Every value stays below 10^14: each scale is smaller than the one before.
class SpelledNumbers {
 public:
  explicit SpelledNumbers(std::vector<uint64_t>& out) : out_(out) {}

  bool open() const { return last_ != NumberKind::None; }
  // Whether "and" after the last word may join it to a following word.
  bool takes_and() const { return last_ == NumberKind::Hundred || last_ == NumberKind::Scale; }

  void add(const NumberWord& n, bool joined) {
    if (!joined || !continues(n)) finish();
    switch (n.kind) {
      case NumberKind::Hundred: cur_ = (cur_ == 0 ? 1 : cur_) * 100; break;
      case NumberKind::Scale:
        total_ += (cur_ == 0 ? 1 : cur_) * n.value;
        cur_ = 0;
        scale_ = n.value;
        break;
      default: cur_ += n.value; break;
    }
    last_ = n.kind;
    if (n.kind == NumberKind::Zero) finish();
  }

  void finish() {
    if (open()) out_.push_back(total_ + cur_);
    total_ = cur_ = scale_ = 0;
    last_ = NumberKind::None;
  }

 private:
  bool continues(const NumberWord& n) const {
    switch (n.kind) {
      case NumberKind::Unit:
        return last_ == NumberKind::Tens || last_ == NumberKind::Hundred || last_ == NumberKind::Scale;
      case NumberKind::Teen:
      case NumberKind::Tens: return last_ == NumberKind::Hundred || last_ == NumberKind::Scale;
      case NumberKind::Hundred:
        return (last_ == NumberKind::Unit || last_ == NumberKind::Teen || last_ == NumberKind::Tens) && cur_ < 100;
      case NumberKind::Scale:
        return open() && last_ != NumberKind::Scale && cur_ > 0 && (scale_ == 0 || n.value < scale_);
      default: return false;
    }
  }

  std::vector<uint64_t>& out_;
  uint64_t total_ = 0;
  uint64_t cur_ = 0;
  uint64_t scale_ = 0;
  NumberKind last_ = NumberKind::None;
};

void read_spelled_numbers(std::string_view text, const std::vector<Word>& words, std::vector<uint64_t>& out) {
  SpelledNumbers reader(out);
  auto gap = [&](size_t k) { return text.substr(words[k].end, words[k + 1].begin - words[k].end); };
  for (size_t i = 0; i < words.size(); ++i) {
    const NumberWord n = number_word(words[i].low);
    if (n.kind != NumberKind::None) {
      reader.add(n, i > 0 && number_gap(gap(i - 1)));
      continue;
    }
    // "one hundred and five": the "and" is passed over when a number word
    // that carries the number on follows it.
    if (words[i].low == "and" && reader.takes_and() && i > 0 && i + 1 < words.size() && number_gap(gap(i - 1)) &&
        number_gap(gap(i))) {
      const NumberKind next = number_word(words[i + 1].low).kind;
      if (next == NumberKind::Unit || next == NumberKind::Teen || next == NumberKind::Tens) continue;
    }
    reader.finish();
  }
  reader.finish();
}

bool email_local_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '_' || c == '%' || c == '+' ||
         c == '-';
}

bool email_domain_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-'; }

// The e-mail addresses of `text` (a local part and a domain with a dot
// inside it around an '@'), and where each stands. Each byte is looked at
// by at most one backward and one forward reach, since neither crosses an
// '@'.
void read_emails(std::string_view text, std::vector<std::string>& out,
                 std::vector<std::pair<size_t, size_t>>& places) {
  for (size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    size_t begin = at;
    while (begin > 0 && email_local_char(text[begin - 1])) --begin;
    while (begin < at && text[begin] == '.') ++begin;
    size_t end = at + 1;
    while (end < text.size() && email_domain_char(text[end])) ++end;
    while (end > at + 1 && (text[end - 1] == '.' || text[end - 1] == '-')) --end;
    const std::string_view domain = text.substr(at + 1, end - at - 1);
    const size_t dot = domain.find('.');
    if (begin == at || dot == std::string_view::npos || dot == 0) continue;
    out.push_back(ascii_lower(text.substr(begin, end - begin)));
    places.emplace_back(begin, end);
  }
}

bool opens_with_capital(std::string_view text, const Word& w) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  auto i = static_cast<int32_t>(w.begin);
  UChar32 c;
  U8_NEXT(p, i, static_cast<int32_t>(text.size()), c);
  return c >= 0 && (u_isupper(c) || u_istitle(c));
}

// Where the run of two or more capitalised words that opens `text` ends
// (0 when the text opens otherwise or with one such word only). Words
// joined by an apostrophe or a hyphen (O'Brien, Jean-Luc) are one; the
// words of the run stand apart by white space only.
size_t opening_run_end(std::string_view text, const std::vector<Word>& words) {
  const std::string_view trimmed = trim_white_space(text);
  if (words.empty() || words[0].begin != static_cast<size_t>(trimmed.data() - text.data())) return 0;
  auto gap = [&](size_t k) { return text.substr(words[k].end, words[k + 1].begin - words[k].end); };
  auto inner = [](std::string_view g) { return g == "'" || g == "-" || g == "\xE2\x80\x99"; };
  size_t count = 0;
  size_t end = 0;
  size_t i = 0;
  while (i < words.size() && opens_with_capital(text, words[i])) {
    while (i + 1 < words.size() && inner(gap(i))) ++i;
    ++count;
    end = words[i].end;
    if (i + 1 >= words.size()) break;
    const std::string_view g = gap(i);
    if (!trim_white_space(g).empty()) break;
    ++i;
  }
  return count >= 2 ? end : 0;
}

}  // namespace

ComparedValues compared_values(std::string_view question, const std::vector<SlotSpan>& spans) {
  ComparedValues out;
  std::vector<Word> words;
  for_each_word(question, [&](const Word& w) { words.push_back(w); });

  for (const Word& w : words) {
    if (const std::string_view day = day_named(w.low); !day.empty()) out.days.emplace_back(day);
  }
  read_spelled_numbers(question, words, out.numbers);
  std::vector<std::pair<size_t, size_t>> email_places;
  read_emails(question, out.emails, email_places);
  size_t run_end = opening_run_end(question, words);
  std::array<bool, 13> dated_month{};
  DateReader(question, std::move(words)).read([&](int y, int m, int d) {
    out.dates.push_back(std::to_string(y) + "-" + std::to_string(m) + "-" + std::to_string(d));
    dated_month[static_cast<size_t>(m)] = true;
  });

  // A slot of day and month names only, or a part of an e-mail address, is
  // read by the lists above in any letter case; kept here, it would tell
  // "May 2nd" from "may 2nd". Slots come by start, as addresses do.
  size_t email = 0;
  auto read_above = [&](const SlotSpan& span) {
    while (email < email_places.size() && email_places[email].second <= span.start) ++email;
    if (email < email_places.size() && email_places[email].first <= span.start) return true;
    if (span.kind != SlotType::Text) return false;
    bool any = false;
    bool all = true;
    for_each_word(span.text, [&](const Word& w) {
      any = true;
      all = all && (!day_named(w.low).empty() || dated_month[static_cast<size_t>(month_named(w.low))]);
    });
    return any && all;
  };
  // The opening run takes in any slot that starts inside it.
  size_t next = 0;
  if (run_end > 0) {
    while (next < spans.size() && spans[next].start < run_end) run_end = std::max(run_end, spans[next++].end);
    out.slots.push_back(normalized_value(question.substr(0, run_end)));
  }
  for (; next < spans.size(); ++next) {
    if (!read_above(spans[next])) out.slots.push_back(normalized_value(spans[next].text));
  }
  return out;
}

}  // namespace zelph
