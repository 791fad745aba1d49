#include "learn/run_check.hpp"

#include <string.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "api/route_request.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_breaks.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

bool system_role(const ChatMessage& m) { return m.role == "system" || m.role == "developer"; }

// A schema's size is not kept: its keys and strings are counted (a walk
// without copies), with a few bytes for every other value.
uint64_t schema_bytes(const boost::json::value& v) {
  if (v.is_object()) {
    uint64_t n = 2;
    for (const auto& member : v.get_object()) n += member.key().size() + 4 + schema_bytes(member.value());
    return n;
  }
  if (v.is_array()) {
    uint64_t n = 2;
    for (const auto& element : v.get_array()) n += 1 + schema_bytes(element);
    return n;
  }
  return v.is_string() ? v.get_string().size() + 2 : 24;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Whether the last word of `stream` (ending at its last separator) is of a
// script split by dictionary.
bool last_word_dictionary(std::string_view stream) {
  if (stream.size() < 2) return false;
  // A word of such a script is one character and its marks, none below
  // U+0080: a last byte there ends some other word (most words, at once).
  if (static_cast<unsigned char>(stream[stream.size() - 2]) < 0x80) return false;
  size_t at = stream.size() - 2;
  while (at > 0 && stream[at - 1] != kWordSep && stream[at - 1] != kInner) --at;
  const auto* p = reinterpret_cast<const uint8_t*>(stream.data());
  const auto n = static_cast<int32_t>(stream.size());
  auto i = static_cast<int32_t>(at);
  UChar32 c = 0;
  U8_NEXT(p, i, n, c);
  return c >= 0x80 && dictionary_script_char(c);
}

// Appends the words of `folded` (a text, or its next piece when `any` says
// words of it were appended: pieces are cut after a white space) to
// `stream`, each followed by a separator: kInner before a word with no
// boundary before it (or every word but a whole text's first), a gap where
// gap_between says (the word before is looked at only where it decides).
void append_words(std::string& stream, std::string_view folded, bool& any, bool whole,
                  const DictionaryLetters* wanted) {
  if (stream.empty()) stream.push_back(kWordSep);
  bool first = true;
  split_units(folded, [&](const FoldedUnit& u) {
    if (any) {
      if (whole || u.joined) {
        stream.back() = kInner;
      } else if (const bool broken = u.broken || first;
                 gap_between(broken, broken && !u.dictionary && last_word_dictionary(stream), u.dictionary)) {
        stream.push_back(kTextBreak);
        stream.push_back(kWordSep);
      }
    }
    first = false;
    stream += u.text;
    stream.push_back(kWordSep);
    any = true;
  }, wanted);
}

// Ends a text in `stream`: no run spans two.
void end_text(std::string& stream, bool any) {
  if (any) {
    stream.push_back(kTextBreak);
    stream.push_back(kWordSep);
  }
}

bool looks_like_json(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

// What one kind's runs are looked for with, over the kind's stream as the
// texts are read: each run's pattern in what is new, or the word automaton
// walked over the new words.
class KindReader {
 public:
  explicit KindReader(const KindRuns& kind)
      : kind_(kind), found_(kind.automaton ? kind.automaton->pieces() : kind.patterns.size(), false),
        left_(found_.size()) {
    if (kind.automaton) walk_.emplace(*kind.automaton);
  }

  bool all_found() const { return left_ == 0; }
  // Whether the runs are looked for as the stream grows, so that a read may
  // end once they are found; else only when the kind is read (settle).
  bool early() const { return !walk_; }

  // Looks at what `stream` holds past what was looked at.
  void look(std::string& stream) {
    if (walk_) {
      size_t at = looked_;
      while (at < stream.size()) {
        size_t end = stream.find_first_of(kSeparators, at);
        if (end == std::string::npos) end = stream.size();
        if (end > at) walk_->word(std::string_view(stream).substr(at, end - at));
        at = end + 1;
      }
      inner_ = inner_ || stream.find(kInner, looked_ > 0 ? looked_ - 1 : 0) != std::string::npos;
      // The walk holds what it needs: the stream starts again, unless it
      // joins words, where a run the walk finds is looked for again on word
      // boundaries when the kind is read (settle).
      if (!inner_) {
        stream.assign(1, kWordSep);
        looked_ = 1;
      } else {
        looked_ = stream.size();
        stream_ = &stream;
      }
      return;
    }
    for (size_t i = 0; i < kind_.patterns.size(); ++i) {
      if (found_[i]) continue;
      const std::string& p = kind_.patterns[i];
      const size_t at = looked_ > p.size() ? looked_ - p.size() : 0;
      if (find_run(stream, p, at, true) != std::string::npos) {
        found_[i] = true;
        --left_;
      }
    }
    // Only a run's length before the new end can still hold a run.
    if (stream.size() > (size_t{64} << 10) && stream.size() > 2 * kind_.longest_pattern) {
      stream.erase(0, stream.size() - kind_.longest_pattern);
    }
    looked_ = stream.size();
  }

  // After the kind's last text: which runs its stream wrote.
  void settle() {
    if (!walk_) return;
    const std::vector<uint32_t> best = walk_->finish();
    std::optional<BoundaryWords> on_boundaries;  // read once, when a run must be looked for again
    for (size_t i = 0; i < found_.size(); ++i) {
      if (!found_[i] && kind_.automaton->holds_piece(best, i)) {
        if (inner_ && stream_ != nullptr) {
          if (!on_boundaries) on_boundaries.emplace(*stream_);
          if (!on_boundaries->holds(kind_.patterns[i])) continue;
        }
        found_[i] = true;
        --left_;
      }
    }
  }

 private:
  const KindRuns& kind_;
  std::vector<bool> found_;
  size_t left_;
  std::optional<WordAutomaton::Walk> walk_;
  size_t looked_ = 0;
  bool inner_ = false;                  // the stream joins words (kInner)
  const std::string* stream_ = nullptr;  // kept whole once it does
};

// The state of one check: what it may still spend, and how a kind's read
// ended.
struct KindRead {
  const KindRuns* runs;
  KindReader reader;
  ReadPieces pieces;
  uint64_t budget;
  std::string stream;
  std::string folded;
  bool readable = true;
  bool spent = false;
  bool whole = false;  // a user: one identifier

  // The work of reading `text`: the break iterator runs only where the
  // runs hold letters of the scripts it splits. The look stops once past
  // the budget.
  uint64_t read_work(std::string_view text) const {
    return text_units(count_text(text, !runs->letters.empty(), budget == UINT64_MAX ? budget : budget + 1));
  }

  bool take(uint64_t n) {
    if (n > budget) {
      spent = true;
      return false;
    }
    budget -= n;
    return true;
  }

  // Reads one text into the stream; false ends the kind's read.
  bool text(std::string_view text, bool json) {
    if (!take(kWorkPerText)) return false;
    if (json) {
      if (!take(read_work(text))) return false;
      if (!append_json_text(stream, text, &runs->letters)) {
        readable = false;
        return false;
      }
      reader.look(stream);
      return !(reader.early() && reader.all_found());
    }
    // A long text a piece at a time, each cut where folding starts afresh;
    // its growth is bounded as the whole text's is.
    const size_t limit = fold_limit(text.size());
    size_t grown = 0;
    bool any = false;
    size_t piece = std::max<size_t>(pieces.first, 1);
    while (!text.empty()) {
      const size_t cut = text.size() > piece ? fold_cut(text, piece) : text.size();
      piece = std::min(piece * 2, std::max(pieces.most, pieces.first));
      if (!take(read_work(text.substr(0, cut)))) return false;
      folded.clear();
      if (!fold_text_into(text.substr(0, cut), limit - grown, folded)) {
        readable = false;
        return false;
      }
      grown += folded.size();
      append_words(stream, folded, any, whole, &runs->letters);
      text.remove_prefix(cut);
      if (reader.early()) {
        reader.look(stream);
        if (reader.all_found()) return false;
      }
    }
    end_text(stream, any);
    if (!reader.early() && stream.size() >= kWalkEvery) reader.look(stream);
    return true;
  }

  // The automaton's walk takes the stream this often, so that it stays
  // small.
  static constexpr size_t kWalkEvery = size_t{16} << 10;
};

}  // namespace

RequestProfile RequestProfile::of(const RouteRequest& request) {
  RequestProfile p;
  p.question = last_user_question(request.messages);
  auto at = [&](TextKind k, uint64_t bytes) {
    p.bytes[static_cast<size_t>(k)] += bytes;
    ++p.texts[static_cast<size_t>(k)];
  };
  if (request.user) at(TextKind::User, request.user->size());
  for (const ChatMessage& m : request.messages) {
    if (&m == p.question) {
      at(TextKind::Question, m.content.size());
    } else if (system_role(m)) {
      at(TextKind::System, m.content.size());
    } else {
      at(TextKind::History, m.content.size());
    }
    for (const ToolCall& call : m.tool_calls) at(TextKind::History, call.arguments.size());
  }
  for (const Chunk& chunk : request.context) {
    at(TextKind::Passages, chunk.text.size());
    if (chunk.source) at(TextKind::Passages, chunk.source->size());
  }
  for (const ToolSpec& tool : request.tools) {
    at(TextKind::Tools, tool.description.size());
    if (!tool.parameters.is_null()) at(TextKind::Tools, schema_bytes(tool.parameters));
  }
  if (request.response_format) at(TextKind::Tools, schema_bytes(*request.response_format));
  return p;
}

std::string_view RequestProfile::question_text() const {
  return question == nullptr ? std::string_view() : std::string_view(question->content);
}

uint64_t RequestProfile::total_bytes() const {
  uint64_t total = 0;
  for (const uint64_t b : bytes) total = add_sat(total, b);
  return total;
}

uint64_t RequestProfile::read_work() const {
  WorkCounts counts;
  for (size_t k = 0; k < kTextKinds; ++k) {
    counts.bytes = add_sat(counts.bytes, bytes[k]);
    counts.texts = add_sat(counts.texts, texts[k]);
  }
  return text_units(counts);
}

bool for_each_text(const RouteRequest& request, const RequestProfile& profile, TextKind kind, TextVisit visit,
                   void* context) {
  auto f = [&](std::string_view text, bool json) { return visit(context, text, json); };
  const ChatMessage* question = profile.question;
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

bool append_text(std::string& stream, std::string_view text, bool whole, const DictionaryLetters* wanted) {
  std::string folded;
  folded.reserve(text.size());
  if (!fold_text_into(text, fold_limit(text.size()), folded)) return false;
  bool any = false;
  append_words(stream, folded, any, whole, wanted);
  end_text(stream, any);
  return true;
}

bool append_json_text(std::string& stream, std::string_view text, const DictionaryLetters* wanted) {
  if (!looks_like_json(text)) return append_text(stream, text, false, wanted);
  auto parsed = parse_json(text);
  if (!parsed.ok()) return append_text(stream, text, false, wanted);
  bool ok = true;
  auto walk = [&](auto& self, const boost::json::value& v) -> void {
    if (!ok) return;
    if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        ok = ok && append_text(stream, std::string_view(member.key().data(), member.key().size()), false, wanted);
        self(self, member.value());
      }
    } else if (v.is_array()) {
      for (const auto& element : v.get_array()) self(self, element);
    } else if (v.is_string()) {
      ok = append_text(stream, std::string_view(v.get_string().data(), v.get_string().size()), false, wanted);
    } else if (v.is_number()) {
      ok = append_text(stream, write_json(v), false, wanted);
    }
  };
  walk(walk, *parsed);
  return ok;
}

void add_json_letters(DictionaryLetters& letters, std::string_view text) {
  if (!looks_like_json(text)) {
    letters.add_from(fold_text(text));
    return;
  }
  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    letters.add_from(fold_text(text));
    return;
  }
  auto walk = [&](auto& self, const boost::json::value& v) -> void {
    if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        letters.add_from(fold_text(std::string_view(member.key().data(), member.key().size())));
        self(self, member.value());
      }
    } else if (v.is_array()) {
      for (const auto& element : v.get_array()) self(self, element);
    } else if (v.is_string()) {
      letters.add_from(fold_text(std::string_view(v.get_string().data(), v.get_string().size())));
    }
  };
  walk(walk, *parsed);
}

uint64_t check_work(const RequestProfile& profile, const ContextRuns& runs) {
  const RunIndex* index = runs.index();
  if (index == nullptr) return 0;
  uint64_t total = 0;
  for (size_t k = 0; k < kTextKinds; ++k) {
    const KindRuns& kind = index->kind(k);
    if (kind.count == 0) continue;
    if (profile.bytes[k] > kind.bound || kind.wordless) return 0;  // refused unread
    total = add_sat(total, text_units(WorkCounts{.bytes = profile.bytes[k], .texts = profile.texts[k]}));
  }
  return total;
}

std::optional<bool> request_writes_within(const RouteRequest& request, const RequestProfile& profile,
                                          const ContextRuns& runs, uint64_t budget, ReadPieces pieces) {
  const RunIndex* index = runs.index();
  if (index == nullptr) return true;
  // Every bound before anything is read: a text of a guessed size is never
  // read.
  for (size_t k = 0; k < kTextKinds; ++k) {
    const KindRuns& kind = index->kind(k);
    if (kind.count > 0 && (profile.bytes[k] > kind.bound || kind.wordless)) return false;
  }
  for (size_t k = 0; k < kTextKinds; ++k) {
    const KindRuns& kind = index->kind(k);
    if (kind.count == 0) continue;
    KindRead read{&kind, KindReader(kind), pieces, budget, {}, {}};
    read.stream.push_back(kWordSep);
    read.whole = static_cast<TextKind>(k) == TextKind::User;
    for_each_text(
        request, profile, static_cast<TextKind>(k),
        [](void* c, std::string_view text, bool json) { return static_cast<KindRead*>(c)->text(text, json); }, &read);
    if (read.spent) return std::nullopt;
    if (!read.readable) return false;
    read.reader.look(read.stream);
    read.reader.settle();
    if (!read.reader.all_found()) return false;
    budget = read.budget;
  }
  return true;
}

bool request_writes(const RouteRequest& request, const RequestProfile& profile, const ContextRuns& runs,
                    ReadPieces pieces) {
  return *request_writes_within(request, profile, runs, std::numeric_limits<uint64_t>::max(), pieces);
}

bool request_writes(const RouteRequest& request, const ContextRuns& runs) {
  return request_writes(request, RequestProfile::of(request), runs);
}

boost::asio::awaitable<bool> await_request_writes(const RouteRequest& request, const RequestProfile& profile,
                                                  const ContextRuns& runs) {
  if (runs.empty()) co_return true;
  // Runs are mostly found near a text's start: the first pieces are read
  // here, and only a read that must go on past them moves to the pool
  // (where it starts again; what was read here cost about a millisecond).
  // The sizes alone do not tell what a read costs: a byte of a script split
  // by dictionary costs several, counted as the read goes.
  if (const std::optional<bool> early = request_writes_within(request, profile, runs, kReadOnPoolFrom)) {
    co_return *early;
  }
  auto check = [&] { return request_writes(request, profile, runs); };
  co_return co_await run_blocking(check);
}

}  // namespace zelph
