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
  TextKind kind = TextKind::Question;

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
      if (!append_json_text(stream, kind, text, &runs->letters)) {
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
    StreamText into(stream, kind, &runs->letters);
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
      into.add(folded);
      text.remove_prefix(cut);
      if (reader.early()) {
        reader.look(stream);
        if (reader.all_found()) return false;
      }
    }
    into.end();
    if (!reader.early() && stream.size() >= kWalkEvery) reader.look(stream);
    return true;
  }

  // The automaton's walk takes the stream this often, so that it stays
  // small.
  static constexpr size_t kWalkEvery = size_t{16} << 10;
};

}  // namespace

uint64_t check_work(const RequestProfile& profile, const ContextRuns& runs) {
  const RunIndex* index = runs.index();
  if (index == nullptr) return 0;
  uint64_t total = 0;
  for (size_t k = 0; k < kTextKinds; ++k) {
    const KindRuns& kind = index->kind(k);
    if (kind.count == 0) continue;
    if (profile.bytes[k] > kind.bound || kind.wordless) return 0;  // refused unread
    total = add_work(total, text_units(WorkCounts{.bytes = profile.bytes[k], .texts = profile.texts[k]}));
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
    read.kind = static_cast<TextKind>(k);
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
