#include "router/heuristics.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <string>

namespace zelph {

namespace {

constexpr std::array<std::string_view, 22> kGreetings = {
    "hi",        "ok",          "yo",          "hey",          "bye",          "sup",          "okay",
    "cool",      "nice",        "hello",       "great",        "thanks",       "goodbye",      "hi there",
    "hey there", "thank you",   "hello there", "how are you",  "thanks a lot", "good morning", "good evening",
    "good afternoon"};

constexpr std::array<std::string_view, 45> kCodeWords = {
    "```",          "stack trace",   "traceback",      "compile error", "segfault",       "nullpointer",
    "function ",    "fn ",           "def ",           "class ",        "import ",        "select ",
    "regex",        "refactor",      "implement ",     "write a script", "write code",    "unit test",
    "typescript",   "python",        "rust",           "golang",        "javascript",     "java ",
    "c#",           "sql",           "bash ",          "dockerfile",    "kubernetes",     "dax",
    "pandas",       "snippet",       "measure for",    "write a query", "query for",      "powershell",
    "excel formula", "vba",          "spark",          "pyspark",       "notebook",       "stored procedure",
    "generate a",   "pivot ",        "dataframe"};

constexpr std::array<std::string_view, 11> kSummaryWords = {
    "summarize", "summarise", "summary",    "tl;dr", "tldr", "overview of", "key points", "main points",
    "in brief",  "recap",     "give me the gist"};

constexpr std::array<std::string_view, 12> kExtractionWords = {
    "list all", "list every", "extract", "enumerate", "all the ", "every ", "table of", "as json",
    "in json",  "as a table", "as csv",  "pull out"};

constexpr std::array<std::string_view, 9> kQuestionWords = {"what",     "when",     "where", "who", "which",
                                                            "how many", "how much", "whom",  "whose"};

constexpr std::array<std::string_view, 9> kConjunctions = {" and then ", " after that ", " then ",
                                                           " and also ", " and what ",   " and who ",
                                                           " and how ",  " and which ",  ", and "};

constexpr std::array<std::string_view, 17> kCompareWords = {
    "compare",  "comparison", "difference between", "differences between", "contrast", " versus ",
    " vs ",     " vs. ",      "pros and cons",      "trade-off",           "tradeoff", "relationship between",
    "how does", "how do",     "how is",             "how are",             "relate"};

constexpr std::array<std::string_view, 33> kReasoningWords = {
    "why ",      "why?",      "explain",   "what would happen", "what happens if", "should we", "should i",
    "prove",     "implication", "predict", "estimate",          "calculate",       "derive",    "reason",
    "justify",   "argue",     "recommend", "best way",          "optimal",         "strategy",  "plan ",
    "root cause", "diagnose", "cause",     "likely",            "driver",          "hypothes",  "analy",
    "impact",    "what should", "next step", "investigate",     "assess"};

constexpr std::array<std::string_view, 13> kFollowUps = {" it ",   " it?",    " that ",      " that?",   " this ",
                                                         " this?", " those ", " same ",      " what about ",
                                                         " and for ", " how about ", " the other ", " them "};

constexpr std::array<std::string_view, 10> kCodeMarkers = {"{", "}", "();", "=>", "->", "::", "</", "/>", "==", "!="};

template <size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

template <size_t N>
bool equals_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text == w) return true;
  }
  return false;
}

// The lowered question and the pieces both heuristics look at.
struct Derived {
  std::string lower;
  std::string padded;
  size_t words = 0;
};

// Byte length of the Unicode white space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  if (c >= 0 && u_isUWhiteSpace(c)) return static_cast<size_t>(pos) - i;
  return 0;
}

size_t char_len_at(std::string_view s, size_t i) {
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  (void)c;
  return static_cast<size_t>(pos) - i;
}

Derived derive(std::string_view question) {
  // Trim Unicode white space from both ends.
  size_t start = 0;
  while (start < question.size()) {
    size_t w = white_space_at(question, start);
    if (w == 0) break;
    start += w;
  }
  size_t end = start;
  size_t last_non_ws_end = start;
  while (end < question.size()) {
    size_t w = white_space_at(question, end);
    if (w != 0) {
      end += w;
    } else {
      end += char_len_at(question, end);
      last_non_ws_end = end;
    }
  }
  Derived d;
  d.lower.assign(question.substr(start, last_non_ws_end - start));
  for (auto& c : d.lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Count the pieces between runs of white space.
  bool in_word = false;
  for (size_t i = 0; i < d.lower.size();) {
    size_t w = white_space_at(d.lower, i);
    if (w != 0) {
      in_word = false;
      i += w;
    } else {
      if (!in_word) ++d.words;
      in_word = true;
      i += char_len_at(d.lower, i);
    }
  }
  d.padded = " " + d.lower + " ";
  return d;
}

std::string_view trim_end_marks(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?')) s.remove_suffix(1);
  return s;
}

size_t count_non_overlapping(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool has_code_markers(std::string_view text) {
  if (text.find("```") != std::string_view::npos) return true;
  int found = 0;
  for (auto m : kCodeMarkers) {
    if (text.find(m) != std::string_view::npos && ++found >= 2) return true;
  }
  return false;
}

Intent heuristic_intent(std::string_view question, size_t context_chunks) {
  Derived d = derive(question);
  if (d.words == 0) return Intent::Chitchat;
  if (d.words < 5 && context_chunks == 0 && equals_any(trim_end_marks(d.lower), kGreetings)) return Intent::Chitchat;
  if (has_code_markers(question)) return Intent::Code;
  if (contains_any(d.padded, kCodeWords)) return Intent::Code;
  if (contains_any(d.padded, kSummaryWords)) return Intent::Summarization;
  if (contains_any(d.padded, kExtractionWords)) return Intent::Extraction;

  size_t marks = count_non_overlapping(d.lower, "?");
  size_t question_words = 0;
  std::string needle;
  for (auto w : kQuestionWords) {
    needle.assign(1, ' ');
    needle.append(w);
    question_words += count_non_overlapping(d.padded, needle);
  }
  bool conjunction = contains_any(d.padded, kConjunctions);
  if (marks >= 2 || (question_words >= 2 && conjunction)) return Intent::MultiHop;

  if (contains_any(d.padded, kCompareWords)) return Intent::Synthesis;
  if (contains_any(d.padded, kReasoningWords)) return Intent::Reasoning;
  if (d.words > 60) return Intent::Synthesis;
  return Intent::Lookup;
}

bool is_under_specified(std::string_view question, Intent intent, bool offers_tools, size_t context_chunks,
                        const std::vector<ChatMessage>& messages) {
  if (offers_tools || intent == Intent::Chitchat) return false;
  bool assistant_turn = false;
  for (const auto& m : messages) {
    if (m.role == "assistant") {
      assistant_turn = true;
      break;
    }
  }
  Derived d = derive(question);
  if (d.words == 0) return true;
  bool marker = contains_any(d.padded, kFollowUps) || starts_with(d.lower, "and ");
  if (marker) {
    if (!assistant_turn) return true;
  } else if (starts_with(d.lower, "also ") && !assistant_turn) {
    return true;
  }
  for (char c : question) {
    if (c >= '0' && c <= '9') return false;
  }
  if (d.words >= 4 || context_chunks > 0 || assistant_turn) return false;
  std::string_view trimmed = trim_end_marks(d.lower);
  if (trimmed.empty()) return true;
  if (equals_any(trimmed, kGreetings)) return false;
  return true;
}

}  // namespace zelph
