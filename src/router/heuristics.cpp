#include "router/heuristics.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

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
bool equals_any(std::string_view text, const std::array<std::string_view, N>& words) {
  for (auto w : words) {
    if (text == w) return true;
  }
  return false;
}

// The keyword lists the heuristics search the padded question for.
enum WordList : uint8_t { kCode, kSummary, kExtraction, kConjunction, kCompare, kReasoning, kFollowUp, kListCount };

// What one pass over the padded question found: which lists have a word in
// it, and how many times (without overlap) each question word follows a blank.
struct WordHits {
  std::array<bool, kListCount> any{};
  size_t question_words = 0;
};

// All keyword lists in one automaton (Aho-Corasick over the bytes that occur
// in some keyword), so the question is read once however many keywords
// there are, rather than once per keyword. Built once, read-only after.
class KeywordScanner {
 public:
  KeywordScanner() {
    add_list(kCode, kCodeWords);
    add_list(kSummary, kSummaryWords);
    add_list(kExtraction, kExtractionWords);
    add_list(kConjunction, kConjunctions);
    add_list(kCompare, kCompareWords);
    add_list(kReasoning, kReasoningWords);
    add_list(kFollowUp, kFollowUps);
    for (std::string_view w : kQuestionWords) {
      needle_sizes_.push_back(w.size() + 1);
      add(" " + std::string(w), kListCount, needle_sizes_.size() - 1);
    }
    build();
  }

  WordHits scan(std::string_view text) const {
    WordHits hits;
    // Where each question word may next begin: its occurrences are counted
    // without overlap, leftmost first.
    std::vector<size_t> next_free(needle_sizes_.size(), 0);
    uint32_t state = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      state = delta_[state * classes_ + class_of_[static_cast<unsigned char>(text[i])]];
      if (const uint32_t lists = lists_[state]; lists != 0) {
        for (size_t l = 0; l < kListCount; ++l) hits.any[l] = hits.any[l] || ((lists >> l) & 1u) != 0;
      }
      for (size_t q : question_words_[state]) {
        if (i + 1 - needle_sizes_[q] < next_free[q]) continue;
        ++hits.question_words;
        next_free[q] = i + 1;
      }
    }
    return hits;
  }

 private:
  struct Node {
    std::array<int32_t, 256> next;  // -1: no edge
    size_t fail = 0;
    uint32_t lists = 0;
    std::vector<size_t> question_words;
    Node() { next.fill(-1); }
  };

  template <size_t N>
  void add_list(WordList list, const std::array<std::string_view, N>& words) {
    for (std::string_view w : words) add(w, list, 0);
  }

  void add(std::string_view word, size_t list, size_t needle) {
    if (trie_.empty()) trie_.emplace_back();
    size_t s = 0;
    for (char ch : word) {
      const auto c = static_cast<unsigned char>(ch);
      if (trie_[s].next[c] < 0) {
        trie_[s].next[c] = static_cast<int32_t>(trie_.size());
        trie_.emplace_back();
      }
      s = static_cast<size_t>(trie_[s].next[c]);
    }
    if (list < kListCount) {
      trie_[s].lists |= 1u << list;
    } else {
      trie_[s].question_words.push_back(needle);
    }
  }

  void build() {
    // Bytes that occur in no keyword all behave alike: one class for them.
    class_of_.fill(0);
    for (const Node& n : trie_) {
      for (size_t c = 0; c < 256; ++c) {
        if (n.next[c] >= 0 && class_of_[c] == 0) class_of_[c] = static_cast<uint8_t>(classes_++);
      }
    }
    // Breadth first, so a state's failure link and outputs are complete
    // before its children's are derived from them.
    std::vector<std::array<uint32_t, 256>> go(trie_.size());
    std::vector<size_t> order{0};
    for (size_t head = 0; head < order.size(); ++head) {
      const size_t s = order[head];
      Node& n = trie_[s];
      if (s != 0) {
        n.lists |= trie_[n.fail].lists;
        const std::vector<size_t>& inherited = trie_[n.fail].question_words;
        n.question_words.insert(n.question_words.end(), inherited.begin(), inherited.end());
      }
      for (size_t c = 0; c < 256; ++c) {
        if (n.next[c] >= 0) {
          const auto child = static_cast<size_t>(n.next[c]);
          trie_[child].fail = s == 0 ? 0 : go[n.fail][c];
          go[s][c] = static_cast<uint32_t>(child);
          order.push_back(child);
        } else {
          go[s][c] = s == 0 ? 0 : go[n.fail][c];
        }
      }
    }
    delta_.assign(trie_.size() * classes_, 0);
    lists_.resize(trie_.size());
    question_words_.resize(trie_.size());
    for (size_t s = 0; s < trie_.size(); ++s) {
      for (size_t c = 0; c < 256; ++c) delta_[s * classes_ + class_of_[c]] = go[s][c];
      lists_[s] = trie_[s].lists;
      question_words_[s] = std::move(trie_[s].question_words);
    }
    trie_.clear();
    trie_.shrink_to_fit();
  }

  std::vector<Node> trie_;  // only while building
  std::vector<size_t> needle_sizes_;
  std::array<uint8_t, 256> class_of_{};
  size_t classes_ = 1;
  std::vector<uint32_t> delta_;  // state * classes_ + byte class -> state
  std::vector<uint32_t> lists_;  // per state: a bit per WordList with a keyword ending here
  std::vector<std::vector<size_t>> question_words_;  // per state: question words ending here
};

const KeywordScanner& keyword_scanner() {
  static const KeywordScanner scanner;
  return scanner;
}

// The lowered question and the pieces both heuristics look at.
struct Derived {
  std::string padded;  // the lowered question with one blank at each end
  size_t words = 0;
  // The lowered question itself.
  std::string_view lower() const { return std::string_view(padded).substr(1, padded.size() - 2); }
};

// Byte length of the Unicode white space character at s[i], or 0.
size_t white_space_at(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b >= 0x09 && b <= 0x0D) || b == 0x20 ? 1 : 0;
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  if (c >= 0 && u_isUWhiteSpace(c)) return static_cast<size_t>(pos) - i;
  return 0;
}

size_t char_len_at(std::string_view s, size_t i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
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
  // One copy of a question that may be megabytes long, lowered in place.
  const std::string_view trimmed = question.substr(start, last_non_ws_end - start);
  d.padded.reserve(trimmed.size() + 2);
  d.padded.push_back(' ');
  d.padded.append(trimmed);
  d.padded.push_back(' ');
  for (auto& c : d.padded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view lower = d.lower();
  // Count the pieces between runs of white space.
  bool in_word = false;
  for (size_t i = 0; i < lower.size();) {
    size_t w = white_space_at(lower, i);
    if (w != 0) {
      in_word = false;
      i += w;
    } else {
      if (!in_word) ++d.words;
      in_word = true;
      i += char_len_at(lower, i);
    }
  }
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

bool heuristics_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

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
  if (d.words < 5 && context_chunks == 0 && equals_any(trim_end_marks(d.lower()), kGreetings)) return Intent::Chitchat;
  if (has_code_markers(question)) return Intent::Code;
  const WordHits hits = keyword_scanner().scan(d.padded);
  if (hits.any[kCode]) return Intent::Code;
  if (hits.any[kSummary]) return Intent::Summarization;
  if (hits.any[kExtraction]) return Intent::Extraction;

  size_t marks = count_non_overlapping(d.lower(), "?");
  if (marks >= 2 || (hits.question_words >= 2 && hits.any[kConjunction])) return Intent::MultiHop;

  if (hits.any[kCompare]) return Intent::Synthesis;
  if (hits.any[kReasoning]) return Intent::Reasoning;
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
  bool marker = keyword_scanner().scan(d.padded).any[kFollowUp] || heuristics_starts_with(d.lower(), "and ");
  if (marker) {
    if (!assistant_turn) return true;
  } else if (heuristics_starts_with(d.lower(), "also ") && !assistant_turn) {
    return true;
  }
  for (char c : question) {
    if (c >= '0' && c <= '9') return false;
  }
  if (d.words >= 4 || context_chunks > 0 || assistant_turn) return false;
  std::string_view trimmed = trim_end_marks(d.lower());
  if (trimmed.empty()) return true;
  if (equals_any(trimmed, kGreetings)) return false;
  return true;
}

}  // namespace zelph
