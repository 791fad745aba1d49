#include "learn/context_runs.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "api/route_request.hpp"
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

// `text` after NFKC normalisation and full case folding (invalid UTF-8
// read as U+FFFD first), appended to `out`; false, with `out` cleared, once
// the result would pass `limit` bytes (a compatibility character grows to
// up to eighteen characters). Read in pieces cut where normalisation starts
// afresh, so that what is appended is what one call on the whole text
// gives, and a text past the limit costs no more than the limit.
bool normalise_into(std::string_view text, size_t limit, std::string& out) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  const icu::Normalizer2* n = nfkc_casefold();
  if (n == nullptr) {
    out += unicode_lower(text);
    return out.size() <= limit;
  }
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(std::min({text.size(), limit, size_t{INT32_MAX}})));
  UErrorCode status = U_ZERO_ERROR;
  constexpr size_t kPiece = size_t{64} << 10;
  while (!text.empty() && U_SUCCESS(status)) {
    size_t cut = text.size();
    if (cut > kPiece) {
      // Back from a character boundary, by a few characters at most, to one
      // that normalisation starts afresh before; without one near, the
      // piece is cut at the character.
      const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
      const auto length = static_cast<int32_t>(std::min(text.size(), kPiece + 4));
      const size_t first = utf8_cut(text, kPiece);
      auto at = static_cast<int32_t>(first);
      bool found = false;
      for (int back = 0; at > 0 && back < 256 && !found; ++back) {
        UChar32 c = 0;
        int32_t next = at;
        U8_NEXT(bytes, next, length, c);
        found = c >= 0 && n->hasBoundaryBefore(c);
        if (!found) U8_BACK_1(bytes, 0, at);
      }
      cut = found ? static_cast<size_t>(at) : first;
    }
    n->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(cut)), sink, nullptr, status);
    if (out.size() > limit) {
      out.clear();
      return false;
    }
    text.remove_prefix(cut);
  }
  if (U_FAILURE(status)) {
    out.clear();
    return false;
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

// A character of a script written without spaces between words.
bool no_space_char(UChar32 c) {
  // Iteration and prolonged-sound marks of Japanese, which ICU counts as
  // common to several scripts.
  if (c == 0x3005 || c == 0x3006 || c == 0x3007 || c == 0x30FC || c == 0x309D || c == 0x309E || c == 0x30FD ||
      c == 0x30FE) {
    return true;
  }
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(c, &status);
  if (U_FAILURE(status)) return false;
  switch (script) {
    case USCRIPT_HAN:
    case USCRIPT_HIRAGANA:
    case USCRIPT_KATAKANA:
    case USCRIPT_KATAKANA_OR_HIRAGANA:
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
// a run of letters, marks and digits, or one character of a script without
// spaces with the marks that follow it.
template <typename Emit>
void for_each_unit(std::string_view s, Emit&& emit) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(std::min<size_t>(s.size(), INT32_MAX));
  int32_t i = 0;
  int32_t start = -1;
  bool no_space = false;
  auto flush = [&](int32_t at) {
    if (start >= 0) emit(s.substr(static_cast<size_t>(start), static_cast<size_t>(at - start)), no_space);
    start = -1;
  };
  while (i < n) {
    const int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    if (c < 0 || !word_char(c)) {
      flush(at);
      continue;
    }
    if (mark_char(c) && start >= 0) continue;  // joins the word before it
    if (no_space_char(c)) {
      flush(at);
      start = at;
      no_space = true;
      continue;
    }
    if (start >= 0 && no_space) flush(at);
    if (start < 0) {
      start = at;
      no_space = false;
    }
  }
  flush(n);
}

struct Word {
  std::string text;
  bool no_space = false;
};

std::vector<Word> words_in(std::string_view text) {
  std::vector<Word> out;
  const std::string norm = normalise(text);
  for_each_unit(norm, [&](std::string_view w, bool ns) { out.push_back(Word{std::string(w), ns}); });
  return out;
}

// A run's written text: words apart by a blank, nothing beside a character
// of a script without spaces; reading it again gives the same words.
std::string run_text(const std::vector<Word>& units, size_t first, size_t count) {
  std::string out;
  for (size_t i = first; i < first + count; ++i) {
    if (i > first && !units[i].no_space && !units[i - 1].no_space) out.push_back(' ');
    out += units[i].text;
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
      std::vector<Word> units = words_in(pieces[p]);
      if (units.empty()) continue;
      if (!units_.empty()) {
        // A symbol no text holds keeps runs within a piece.
        units_.push_back(Word{});
        symbols_.push_back(-1 - static_cast<int32_t>(p));
      }
      for (Word& u : units) {
        auto [it, fresh] = ids_.try_emplace(u.text, static_cast<int32_t>(ids_.size()));
        (void)fresh;
        symbols_.push_back(it->second);
        units_.push_back(std::move(u));
      }
      piece_spans_.emplace_back(units_.size() - 1, units.size());
    }
    build();
  }

  bool empty() const { return units_.empty(); }
  size_t size() const { return units_.size(); }
  const std::vector<Word>& units() const { return units_; }

  // For each word, the length in words of the longest run ending there
  // that `canonical` (a kind's normalised form) writes.
  std::vector<uint32_t> longest_runs(std::string_view canonical) const {
    const std::vector<uint32_t> best = matched(canonical);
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

  // The runs of `kind` that `longest` gives, none inside another; a single
  // character of a script without spaces is none.
  void runs_of(TextKind kind, const std::vector<uint32_t>& longest, ContextRuns& out) const {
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
      ContextRun run{kind, run_text(units_, first, count)};
      if (std::find(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(), run) == out.end()) {
        out.push_back(std::move(run));
      }
    }
  }

 private:
  // For each state of the automaton, the length of its longest string that
  // `canonical` writes (0: none), read in one pass over the text.
  std::vector<uint32_t> matched(std::string_view canonical) const {
    std::vector<uint32_t> best(len_.size(), 0);
    // Matching statistics: the state and length of the longest suffix of
    // the text read so far that the pieces hold.
    int32_t v = 0;
    uint32_t l = 0;
    size_t at = 0;
    while (at < canonical.size()) {
      size_t end = canonical.find(kUnitSep, at);
      if (end == std::string_view::npos) end = canonical.size();
      const std::string_view word = canonical.substr(at, end - at);
      at = end + 1;
      if (word.empty()) continue;
      auto id = ids_.find(word);
      if (word[0] == kTextBreak || id == ids_.end()) {
        v = 0;
        l = 0;
        continue;
      }
      const int32_t c = id->second;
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
    // What a state's longer strings hold, their suffixes hold as well.
    for (int32_t s : by_len_desc_) {
      const int32_t p = link_[static_cast<size_t>(s)];
      if (best[static_cast<size_t>(s)] > 0 && p > 0) {
        best[static_cast<size_t>(p)] = std::max(best[static_cast<size_t>(p)], len_[static_cast<size_t>(p)]);
      }
    }
    return best;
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
  std::vector<int32_t> by_len_desc_;
  std::vector<std::vector<int32_t>> up_;
};

// Adds `text` to `canon` as one text: its words, each between separators.
// False when its normalised form passes normalised_limit.
bool append_text(std::string& canon, std::string_view text) {
  if (canon.empty()) canon.push_back(kUnitSep);
  std::string norm;
  norm.reserve(text.size());
  if (!normalise_into(text, normalised_limit(text.size()), norm)) return false;
  bool any = false;
  for_each_unit(norm, [&](std::string_view w, bool) {
    canon += w;
    canon.push_back(kUnitSep);
    any = true;
  });
  if (any) {
    canon.push_back(kTextBreak);
    canon.push_back(kUnitSep);
  }
  return true;
}

bool looks_like_json(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  return !t.empty() && (t.front() == '{' || t.front() == '[');
}

}  // namespace

void RequestTexts::add_json(TextKind kind, std::string_view text) {
  RequestTexts& texts = *this;
  if (!looks_like_json(text)) {
    texts.add(kind, text);
    return;
  }
  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    texts.add(kind, text);
    return;
  }
  auto walk = [&](auto& self, const boost::json::value& v) -> void {
    if (v.is_object()) {
      for (const auto& member : v.get_object()) {
        texts.add(kind, std::string_view(member.key().data(), member.key().size()));
        self(self, member.value());
      }
    } else if (v.is_array()) {
      for (const auto& element : v.get_array()) self(self, element);
    } else if (v.is_string()) {
      texts.add(kind, std::string_view(v.get_string().data(), v.get_string().size()));
    } else if (v.is_number()) {
      texts.add(kind, write_json(v));
    }
  };
  walk(walk, *parsed);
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
  if (!append_text(canon_[static_cast<size_t>(kind)], text)) {
    over_bound_ = true;
    for (std::string& c : canon_) std::string().swap(c);
  }
}

void RequestTexts::set_question(std::string_view question) {
  canon_[static_cast<size_t>(TextKind::Question)].clear();
  add(TextKind::Question, question);
}

RequestTexts RequestTexts::of_request(const RouteRequest& request) {
  RequestTexts texts;
  const ChatMessage* question = last_user_question(request.messages);
  for (const ChatMessage& m : request.messages) {
    if (&m == question) {
      texts.add(TextKind::Question, m.content);
    } else if (m.role == "system" || m.role == "developer") {
      texts.add(TextKind::System, m.content);
    } else if (m.tool_call_id) {
      texts.add_json(TextKind::History, m.content);
    } else {
      texts.add(TextKind::History, m.content);
    }
    for (const ToolCall& call : m.tool_calls) texts.add_json(TextKind::History, call.arguments);
  }
  if (request.user) texts.add(TextKind::User, *request.user);
  for (const Chunk& chunk : request.context) {
    texts.add(TextKind::Passages, chunk.text);
    if (chunk.source) texts.add(TextKind::Passages, *chunk.source);
  }
  for (const ToolSpec& tool : request.tools) {
    texts.add(TextKind::Tools, tool.description);
    if (!tool.parameters.is_null()) texts.add_json(TextKind::Tools, write_json(tool.parameters));
  }
  // The schema an answer must follow goes to the model as the tools' do.
  if (request.response_format) texts.add_json(TextKind::Tools, write_json(*request.response_format));
  return texts;
}

size_t request_text_bytes(const RouteRequest& request) {
  size_t bytes = request.user ? request.user->size() : 0;
  for (const ChatMessage& m : request.messages) {
    bytes += m.content.size();
    for (const ToolCall& call : m.tool_calls) bytes += call.arguments.size();
  }
  for (const Chunk& chunk : request.context) bytes += chunk.text.size() + (chunk.source ? chunk.source->size() : 0);
  // A schema's size is not kept: its keys and strings are counted (a walk
  // without copies), with a few bytes for every other value.
  auto schema_bytes = [](auto& self, const boost::json::value& v) -> size_t {
    if (v.is_object()) {
      size_t n = 2;
      for (const auto& member : v.get_object()) n += member.key().size() + 4 + self(self, member.value());
      return n;
    }
    if (v.is_array()) {
      size_t n = 2;
      for (const auto& element : v.get_array()) n += 1 + self(self, element);
      return n;
    }
    return v.is_string() ? v.get_string().size() + 2 : 24;
  };
  for (const ToolSpec& tool : request.tools) bytes += tool.description.size() + schema_bytes(schema_bytes, tool.parameters);
  if (request.response_format) bytes += schema_bytes(schema_bytes, *request.response_format);
  return bytes;
}

namespace {
// From this many bytes of text a request's texts are read on the blocking
// pool (where the identity digest goes there too).
constexpr size_t kOnPoolFrom = size_t{1} << 20;
}  // namespace

boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request) {
  if (request_text_bytes(request) < kOnPoolFrom) co_return RequestTexts::of_request(request);
  auto read = [&] { return RequestTexts::of_request(request); };
  co_return co_await run_blocking(read);
}

boost::asio::awaitable<bool> await_request_writes(const RouteRequest& request, const ContextRuns& runs,
                                                  RequestTexts* keep) {
  auto check = [&] {
    RequestTexts texts = RequestTexts::of_request(request);
    const bool written = texts.writes_all(runs);
    if (keep != nullptr) *keep = std::move(texts);
    return written;
  };
  if (request_text_bytes(request) < kOnPoolFrom) co_return check();
  co_return co_await run_blocking(check);
}

bool RequestTexts::writes(const ContextRun& run) const { return writes_all(ContextRuns{run}); }

bool RequestTexts::writes_all(const ContextRuns& runs) const {
  if (over_bound_) return runs.empty();
  // The runs of each kind are searched for together, in one read of that
  // kind's text, however many runs a route holds.
  for (size_t k = 0; k < kTextKinds; ++k) {
    std::vector<std::string> pieces;
    for (const ContextRun& r : runs) {
      if (static_cast<size_t>(r.kind) == k) pieces.push_back(r.text);
    }
    if (pieces.empty()) continue;
    const RunFinder finder(pieces);
    if (!finder.empty() && !finder.writes_every_piece(canon_[k])) return false;
  }
  return true;
}

ContextRuns find_context_runs(const std::vector<std::string>& pieces, const RequestTexts& learner) {
  ContextRuns out;
  const RunFinder finder(pieces);
  if (finder.empty()) return out;
  const std::vector<Word>& units = finder.units();
  const std::vector<uint32_t> asked = finder.longest_runs(learner.canonical(TextKind::Question));
  finder.runs_of(TextKind::Question, asked, out);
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
    std::vector<uint32_t> longest = finder.longest_runs(learner.canonical(kind));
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
    finder.runs_of(kind, longest, out);
  }
  return out;
}

ContextRuns narrow_context_runs(const ContextRuns& held, const ContextRuns& fresh) {
  ContextRuns out;
  for (size_t k = 0; k < kTextKinds; ++k) {
    const auto kind = static_cast<TextKind>(k);
    std::vector<std::string> pieces;
    for (const ContextRun& r : held) {
      if (r.kind == kind) pieces.push_back(r.text);
    }
    if (pieces.empty()) continue;
    // What the other turn copied from any of its texts, or its question
    // wrote, keeps the held run in its held kind: only words that turn wrote
    // without a text of its own writing them were no context words. (Were a
    // copy from another kind of text dropped, a template two turns copied
    // from their system text and their chat would be served to everyone.)
    RequestTexts other;
    for (const ContextRun& r : fresh) other.add(kind, r.text);
    if (other.canonical(kind).empty()) continue;
    const RunFinder finder(pieces);
    finder.runs_of(kind, finder.longest_runs(other.canonical(kind)), out);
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
    for (Word& u : words_in(r.text)) words.insert(std::move(u.text));
  }
  return words;
}

std::vector<std::string> normalised_words(std::string_view text) {
  std::vector<std::string> out;
  for (Word& u : words_in(text)) out.push_back(std::move(u.text));
  return out;
}

bool context_runs_within_bounds(const ContextRuns& runs, size_t max_text) {
  if (runs.size() > kMaxContextRuns) return false;
  size_t bytes = 0;
  for (const ContextRun& r : runs) bytes += r.text.size();
  return bytes <= max_context_run_bytes(max_text);
}

}  // namespace zelph
