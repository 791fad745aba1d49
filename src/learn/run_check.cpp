#include "learn/run_check.hpp"

#include <string.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "api/route_request.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_automaton.hpp"
#include "learn/word_breaks.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// What one kind's runs are looked for with: one search of the kind's
// automaton over its stream as the texts are read, each character read
// once. The stream's last separator may still become kInner (the next
// word joined to the last), so it is read only once more follows it or
// the kind's texts end; what is read is dropped from the stream but for
// its last word, which the next text's folding looks at.
class KindReader {
 public:
  explicit KindReader(const KindRuns& kind) : search_(*kind.automaton) {}

  bool all_found() const { return search_.left() == 0; }

  // Reads what `stream` holds past what was read, but its last character.
  void look(std::string& stream) {
    if (stream.size() <= looked_ + 1) return;
    search_.read(std::string_view(stream).substr(looked_, stream.size() - 1 - looked_));
    looked_ = stream.size() - 1;
    if (stream.size() < kKeptBelow) return;
    const size_t last_word = stream.size() >= 2 ? stream.find_last_of(kSeparators, stream.size() - 2) : 0;
    if (last_word == std::string::npos || last_word == 0) return;
    stream.erase(0, last_word);
    looked_ -= last_word;
  }

  // After the kind's last text: reads the stream to its end.
  void settle(const std::string& stream) {
    if (stream.size() > looked_) search_.read(std::string_view(stream).substr(looked_));
    looked_ = stream.size();
  }

 private:
  // The stream is cut back once it holds this much read.
  static constexpr size_t kKeptBelow = size_t{16} << 10;

  RunAutomaton::Search search_;
  size_t looked_ = 0;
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
      return !reader.all_found();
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
      reader.look(stream);
      if (reader.all_found()) return false;
    }
    into.end();
    reader.look(stream);
    return !reader.all_found();
  }
};

}  // namespace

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
    read.reader.settle(read.stream);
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
