/*
 * Guesses what kind of answer a question asks for, and whether it can be understood alone, from
 * fixed English phrases. The first test that needs the text makes read() trim and lower it, count
 * its words and pass it once through a keyword automaton shared by the process; the findings stay
 * in the QuestionHeuristics as one bit per phrase list and a count. intent() tests those bits in a
 * fixed order and the first hit wins, so the order settles questions that hit several lists.
 * under_specified() combines the same findings with the chat history. The code-marker test works
 * apart from this, on the question as given.
 */
#include "router/heuristics.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zelph {

namespace {

// Compared with the whole question, not searched for in it, so "hi" does not fire on "history".
// Entries must be in lower case and without a closing '.', '!' or '?', since the question is
// brought to that form first.
constexpr std::array<std::string_view, 22> kGreetings = {
    "hi",        "ok",          "yo",          "hey",          "bye",          "sup",          "okay",
    "cool",      "nice",        "hello",       "great",        "thanks",       "goodbye",      "hi there",
    "hey there", "thank you",   "hello there", "how are you",  "thanks a lot", "good morning", "good evening",
    "good afternoon"};

// Searched as substrings of the lowered question, so entries here and in the other searched lists
// must be in lower case. Blanks inside an entry are what stands for a word boundary: "def " does
// not fire on "default", and still fires at the end of the question because of the padding.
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

// Some entries are stems: "hypothes" covers hypothesis and hypotheses, "analy" covers analyze and
// analysis.
constexpr std::array<std::string_view, 33> kReasoningWords = {
    "why ",      "why?",      "explain",   "what would happen", "what happens if", "should we", "should i",
    "prove",     "implication", "predict", "estimate",          "calculate",       "derive",    "reason",
    "justify",   "argue",     "recommend", "best way",          "optimal",         "strategy",  "plan ",
    "root cause", "diagnose", "cause",     "likely",            "driver",          "hypothes",  "analy",
    "impact",    "what should", "next step", "investigate",     "assess"};

// The blanks keep " it " from firing inside "with " or "item". The forms with '?' are needed
// because the mark stands where the closing blank would be.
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
  uint32_t lists = 0;  // a bit per WordList
  size_t question_words = 0;
};

// All keyword lists in one automaton (Aho-Corasick over the bytes that occur
// in some keyword), so the question is read once however many keywords
// there are, rather than once per keyword. Built once, read-only after.
class KeywordScanner {
  // Lies above the kListCount list bits, so one output word can carry both kinds of result.
  static constexpr uint32_t kQuestionWordBit = 1u << 31;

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
      // The blank put in front belongs to the needle, so " who" has size 4. The index stored with
      // it is the word's place in kQuestionWords, which also indexes next_free in scan().
      needle_sizes_.push_back(w.size() + 1);
      add(" " + std::string(w), kListCount, needle_sizes_.size() - 1);
    }
    // Must come last: it turns the trie into tables and then frees it, so no word can be added
    // afterwards.
    build();
  }

  WordHits scan(std::string_view text) const {
    WordHits hits;
    // Where each question word may next begin: its occurrences are counted
    // without overlap, leftmost first.
    std::array<size_t, kQuestionWords.size()> next_free{};
    uint32_t lists = 0;
    const uint32_t* table = table_.data();
    uint32_t row = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      // `row` is an offset into table_, already multiplied by the row width, so no multiplication
      // is needed per byte.
      row = table[row + class_of_[static_cast<unsigned char>(text[i])]];
      const uint32_t out = table[row + classes_];
      if (out == 0) continue;
      lists |= out;
      if ((out & kQuestionWordBit) == 0) continue;
      // Dividing the offset by the row width gives back the state number.
      for (size_t q : question_words_[row / (classes_ + 1)]) {
        // The left side is where this occurrence begins. In " who who " the first match covers
        // bytes 0 to 3 and sets next_free to 4; the second begins at 4 and is counted as well.
        if (i + 1 - needle_sizes_[q] < next_free[q]) continue;
        ++hits.question_words;
        next_free[q] = i + 1;
      }
    }
    hits.lists = lists & ((1u << kListCount) - 1);
    return hits;
  }

 private:
  // A trie state stands for the prefix spelled on the way to it. `fail` leads to the longest
  // proper suffix of that prefix that is itself a state, the root if there is no other.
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

  // Words with a common start share its states. A `list` of kListCount marks a question word, and
  // `needle` is used just for those.
  void add(std::string_view word, size_t list, size_t needle) {
    if (trie_.empty()) trie_.emplace_back();
    size_t s = 0;
    for (char ch : word) {
      const auto c = static_cast<unsigned char>(ch);
      if (trie_[s].next[c] < 0) {
        // The size before the growth is the index of the new state. States are linked by index
        // because emplace_back may move them all.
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
        // Class 0 doubles as "not numbered yet", so numbering starts at 1 and classes_ ends as the
        // number of classes with class 0 included.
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
        // A keyword may end inside a longer one. The state for " and what" fails to " what", so it
        // takes over that question word; without this step the scan would pass through the longer
        // phrase and miss it.
        n.lists |= trie_[n.fail].lists;
        const std::vector<size_t>& inherited = trie_[n.fail].question_words;
        n.question_words.insert(n.question_words.end(), inherited.begin(), inherited.end());
      }
      for (size_t c = 0; c < 256; ++c) {
        if (n.next[c] >= 0) {
          const auto child = static_cast<size_t>(n.next[c]);
          // The failure state is shallower than s, so its row in `go` is already filled. A child
          // of the root must fail to the root itself, or it would become its own failure state.
          trie_[child].fail = s == 0 ? 0 : go[n.fail][c];
          go[s][c] = static_cast<uint32_t>(child);
          order.push_back(child);
        } else {
          // With no edge of its own, a state moves where its failure state would, so the scan
          // never has to follow failure links.
          go[s][c] = s == 0 ? 0 : go[n.fail][c];
        }
      }
    }
    // One row per state: the next row for each byte class, then the state's
    // outputs (a bit per list, and one for question words ending here).
    const size_t width = classes_ + 1;
    table_.assign(trie_.size() * width, 0);
    question_words_.resize(trie_.size());
    for (size_t s = 0; s < trie_.size(); ++s) {
      // Bytes of one class write the same cell, which is harmless: numbered classes hold one byte
      // each, and the bytes of class 0 lead back to the root from every state.
      for (size_t c = 0; c < 256; ++c) table_[s * width + class_of_[c]] = static_cast<uint32_t>(go[s][c] * width);
      // Reads question_words for emptiness, so it has to run before the next line moves that
      // vector away.
      table_[s * width + classes_] = trie_[s].lists | (trie_[s].question_words.empty() ? 0u : kQuestionWordBit);
      question_words_[s] = std::move(trie_[s].question_words);
    }
    // A node holds 256 edges of four bytes each, and scan() needs none of them once the tables
    // exist.
    trie_.clear();
    trie_.shrink_to_fit();
  }

  std::vector<Node> trie_;  // only while building
  std::vector<size_t> needle_sizes_;
  std::array<uint8_t, 256> class_of_{};
  size_t classes_ = 1;
  std::vector<uint32_t> table_;  // state row + byte class -> next state row; row + classes_ -> outputs
  std::vector<std::vector<size_t>> question_words_;  // per state: question words ending here
};

// The static is built by the first call; the language makes concurrent first calls wait for that
// one construction.
const KeywordScanner& keyword_scanner() {
  static const KeywordScanner scanner;
  return scanner;
}

// Byte length of the Unicode white space character at s[i], or 0; s[i] is
// not ASCII.
[[gnu::noinline]] size_t white_space_beyond_ascii(std::string_view s, size_t i) {
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  // U8_NEXT gives a negative c for ill-formed UTF-8, so broken bytes count as part of a word. The
  // result is the length in bytes, for example 2 for U+00A0.
  if (c >= 0 && u_isUWhiteSpace(c)) return static_cast<size_t>(pos) - i;
  return 0;
}

// Byte length of the character at s[i]; s[i] is not ASCII.
size_t char_len_beyond_ascii(std::string_view s, size_t i) {
  int32_t len = static_cast<int32_t>(s.size());
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  (void)c;
  // Ill-formed input also moves pos by at least one byte, so the loop in read() makes progress on
  // broken text.
  return static_cast<size_t>(pos) - i;
}

bool ascii_white_space(unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; }

}  // namespace

// Later calls return at once, so the tests can call it freely. For "  Why NOT? " it leaves padded_
// as " why not? " and words_ as 2.
void QuestionHeuristics::read() {
  if (read_) return;
  read_ = true;
  const std::string_view q = question_;
  // Trim Unicode white space from both ends, and count the pieces between
  // runs of it, in one pass.
  size_t start = 0;
  while (start < q.size()) {
    const auto b = static_cast<unsigned char>(q[start]);
    size_t w = b < 0x80 ? (ascii_white_space(b) ? 1 : 0) : white_space_beyond_ascii(q, start);
    if (w == 0) break;
    start += w;
  }
  // Starting at `start` makes the trimmed part empty for a blank question. padded_ is then two
  // blanks, which is the shortest content lower() can cut from.
  size_t last_non_ws_end = start;
  bool in_word = false;
  for (size_t i = start; i < q.size();) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (b < 0x80) {
      if (ascii_white_space(b)) {
        in_word = false;
      } else {
        words_ += in_word ? 0 : 1;
        in_word = true;
        last_non_ws_end = i + 1;
      }
      ++i;
    } else if (size_t w = white_space_beyond_ascii(q, i); w != 0) {
      in_word = false;
      i += w;
    } else {
      words_ += in_word ? 0 : 1;
      in_word = true;
      i += char_len_beyond_ascii(q, i);
      last_non_ws_end = i;
    }
  }
  // One copy of a question that may be megabytes long, lowered in place.
  const std::string_view trimmed = q.substr(start, last_non_ws_end - start);
  padded_.reserve(trimmed.size() + 2);
  padded_.push_back(' ');
  padded_.append(trimmed);
  padded_.push_back(' ');
  // Lowers ASCII letters alone; the bytes of longer UTF-8 characters lie outside 'A' to 'Z' and
  // keep their values.
  for (auto& c : padded_) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (words_ == 0) return;
  const WordHits hits = keyword_scanner().scan(padded_);
  lists_ = hits.lists;
  question_words_ = hits.question_words;
}

namespace {

bool in_list(uint32_t lists, WordList list) { return ((lists >> list) & 1u) != 0; }

std::string_view trim_end_marks(std::string_view s) {
  while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?')) s.remove_suffix(1);
  return s;
}

// The needle must not be empty, or the search position would never advance.
size_t count_non_overlapping(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool heuristics_starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

bool has_code_markers(std::string_view text) {
  if (text.find("```") != std::string_view::npos) return true;
  int found = 0;
  for (auto m : kCodeMarkers) {
    // A marker counts once however often it occurs: "a == b == c" has one and is not code, while
    // "{x}" has two and is.
    if (text.find(m) != std::string_view::npos && ++found >= 2) return true;
  }
  return false;
}

bool QuestionHeuristics::has_code() {
  if (!has_code_) has_code_ = has_code_markers(question_);
  return *has_code_;
}

Intent QuestionHeuristics::intent(size_t context_chunks) {
  read();
  if (words_ == 0) return Intent::Chitchat;
  // Needs an exact match, so "Thanks!" is chitchat but "thanks, what is DNS" is not. With context
  // chunks attached even a bare "Thanks!" goes on to the later tests and ends as Lookup.
  if (words_ < 5 && context_chunks == 0 && equals_any(trim_end_marks(lower()), kGreetings)) return Intent::Chitchat;
  if (has_code()) return Intent::Code;
  if (in_list(lists_, kCode)) return Intent::Code;
  if (in_list(lists_, kSummary)) return Intent::Summarization;
  if (in_list(lists_, kExtraction)) return Intent::Extraction;

  size_t marks = count_non_overlapping(lower(), "?");
  // Either sign is enough. "Who wrote it? When?" has two marks; "Who won and what did it cost" has
  // no mark but two question words and the conjunction " and what ".
  if (marks >= 2 || (question_words_ >= 2 && in_list(lists_, kConjunction))) return Intent::MultiHop;

  // Stands before the reasoning test, so "Explain the difference between TCP and UDP" is Synthesis
  // although "explain" is a reasoning word.
  if (in_list(lists_, kCompare)) return Intent::Synthesis;
  if (in_list(lists_, kReasoning)) return Intent::Reasoning;
  // A long question without any deciding keyword: 61 words give Synthesis, 60 give Lookup.
  if (words_ > 60) return Intent::Synthesis;
  return Intent::Lookup;
}

bool QuestionHeuristics::under_specified(Intent intent, bool offers_tools, size_t context_chunks,
                                         const std::vector<ChatMessage>& messages) {
  if (offers_tools || intent == Intent::Chitchat) return false;
  bool assistant_turn = false;
  for (const auto& m : messages) {
    if (m.role == "assistant") {
      assistant_turn = true;
      break;
    }
  }
  read();
  // An empty question is under-specified whatever the history or context holds.
  if (words_ == 0) return true;
  // "and " is tested at the start alone, since in the middle of a question it is an ordinary
  // conjunction.
  bool marker = in_list(lists_, kFollowUp) || heuristics_starts_with(lower(), "and ");
  if (marker) {
    // Context chunks do not help here, because the word points back to an earlier answer. The test
    // also comes before the digit test, so "Is it 5?" without an assistant turn is
    // under-specified.
    if (!assistant_turn) return true;
  } else if (heuristics_starts_with(lower(), "also ") && !assistant_turn) {
    return true;
  }
  for (char c : question_) {
    // A digit counts as something specific, so "error 404" passes in spite of its two words.
    if (c >= '0' && c <= '9') return false;
  }
  // What remains below is one to three words with no digit, no context and no earlier answer.
  if (words_ >= 4 || context_chunks > 0 || assistant_turn) return false;
  std::string_view trimmed = trim_end_marks(lower());
  if (trimmed.empty()) return true;
  if (equals_any(trimmed, kGreetings)) return false;
  return true;
}

// Reads the question afresh on each call. A caller that needs several of the tests saves the
// repeated pass by keeping one QuestionHeuristics.
Intent heuristic_intent(std::string_view question, size_t context_chunks) {
  return QuestionHeuristics(question).intent(context_chunks);
}

bool is_under_specified(std::string_view question, Intent intent, bool offers_tools, size_t context_chunks,
                        const std::vector<ChatMessage>& messages) {
  return QuestionHeuristics(question).under_specified(intent, offers_tools, context_chunks, messages);
}

}  // namespace zelph
