#include "learn/run_index.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string.h>

#include <algorithm>

#include "learn/letter_fold.hpp"
#include "learn/text_fold.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr std::array<std::string_view, kTextKinds> kKindNames = {"question", "system",   "user",
                                                                 "history",  "passages", "tools"};

// A run's written text: words apart by a blank, nothing beside a character
// of a script without spaces; reading it again gives the same words.
// With `forms`, a word of id `symbols[i]` is written in its form there when
// it has one.
std::string run_text(const std::vector<WordAutomaton::Unit>& units, size_t first, size_t count,
                     const std::vector<std::string>* forms, const std::vector<int32_t>* symbols) {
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

// Whether two folded words of as many characters are alike but where one
// holds a letter folding leaves outside ASCII and the other a letter.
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

bool separator(char c) { return c == kWordSep || c == kInner; }

// Whether a folded word is of a script without spaces (its first character
// tells).
bool no_space_word(std::string_view w) {
  bool no_space = false;
  bool first = true;
  split_words(w, [&](std::string_view, bool ns) {
    if (first) no_space = ns;
    first = false;
  });
  return no_space;
}

}  // namespace

bool run_at(std::string_view stream, std::string_view pattern, size_t start, bool on_boundaries) {
  if (pattern.size() < 2 || start > stream.size() || stream.size() - start < pattern.size()) return false;
  bool ok = on_boundaries ? stream[start] == kWordSep : separator(stream[start]);
  for (size_t i = 1; ok && i < pattern.size(); ++i) {
    const char want = pattern[i];
    const char got = stream[start + i];
    ok = want == kWordSep ? separator(got) : want == got;
  }
  return ok && (!on_boundaries || stream[start + pattern.size() - 1] == kWordSep);
}

size_t find_run(std::string_view stream, std::string_view pattern, size_t from, bool on_boundaries) {
  if (pattern.size() < 2 || stream.size() < pattern.size()) return std::string_view::npos;
  const size_t first_end = pattern.find(kWordSep, 1);
  const std::string_view head = pattern.substr(1, first_end - 1);
  size_t at = from + 1;
  while (at + pattern.size() - 1 <= stream.size()) {
    const void* hit = memmem(stream.data() + at, stream.size() - at, head.data(), head.size());
    if (hit == nullptr) return std::string_view::npos;
    const auto h = static_cast<size_t>(static_cast<const char*>(hit) - stream.data());
    const size_t start = h - 1;
    if (start + pattern.size() > stream.size()) return std::string_view::npos;
    if (run_at(stream, pattern, start, on_boundaries)) return start;
    at = h + 1;
  }
  return std::string_view::npos;
}

BoundaryWords::BoundaryWords(std::string_view stream) : stream_(stream) {
  size_t at = 0;
  while (at < stream.size()) {
    size_t end = at + 1;
    while (end < stream.size() && !separator(stream[end])) ++end;
    if (end == stream.size()) break;
    if (stream[at] == kWordSep && end > at + 1) {
      starts_[stream.substr(at + 1, end - at - 1)].push_back(at);
    }
    at = end;
  }
}

bool BoundaryWords::holds(std::string_view pattern) const {
  if (pattern.size() < 2) return false;
  const size_t first_end = pattern.find(kWordSep, 1);
  if (first_end == std::string_view::npos) return false;
  const auto it = starts_.find(pattern.substr(1, first_end - 1));
  if (it == starts_.end()) return false;
  for (const size_t start : it->second) {
    if (run_at(stream_, pattern, start, true)) return true;
  }
  return false;
}

std::string folded_pattern(std::string_view text) {
  std::string out;
  split_words(fold_text(text), [&](std::string_view w, bool) {
    if (out.empty()) out.push_back(kWordSep);
    out += w;
    out.push_back(kWordSep);
  });
  return out;
}

std::string written_run_text(std::string_view stretch) {
  std::string out;
  bool last_no_space = true;
  size_t at = 0;
  while (at < stretch.size()) {
    size_t end = stretch.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = stretch.size();
    const std::string_view w = stretch.substr(at, end - at);
    at = end + 1;
    if (w.empty()) continue;
    const bool no_space = no_space_word(w);
    if (!out.empty() && !no_space && !last_no_space) out.push_back(' ');
    out += w;
    last_no_space = no_space;
  }
  return out;
}

std::string_view text_kind_name(TextKind kind) { return kKindNames[static_cast<size_t>(kind)]; }

std::span<const std::string_view> text_kind_names() { return kKindNames; }

std::optional<TextKind> text_kind_named(std::string_view name) {
  for (size_t i = 0; i < kKindNames.size(); ++i) {
    if (kKindNames[i] == name) return static_cast<TextKind>(i);
  }
  return std::nullopt;
}

WordAutomaton::WordAutomaton(const std::vector<std::string>& pieces) {
  for (size_t p = 0; p < pieces.size(); ++p) {
    std::vector<FoldedWord> words = folded_words(pieces[p], true);
    if (words.empty()) continue;
    if (!units_.empty()) {
      // A symbol no text holds keeps runs within a piece.
      units_.push_back(WordAutomaton::Unit{});
      symbols_.push_back(-1 - static_cast<int32_t>(p));
    }
    for (FoldedWord& u : words) {
      if (u.gap) {
        // And within the words a gap leaves on either side.
        units_.push_back(WordAutomaton::Unit{});
        symbols_.push_back(-1 - static_cast<int32_t>(p));
        continue;
      }
      auto [it, fresh] = ids_.try_emplace(u.text, static_cast<int32_t>(ids_.size()));
      if (fresh) spaced_.push_back(!u.no_space);
      symbols_.push_back(it->second);
      units_.push_back(WordAutomaton::Unit{std::move(u.text), u.no_space});
    }
    piece_spans_.emplace_back(units_.size() - 1, words.size());
    piece_of_span_.push_back(p);
  }
  build();
}

void WordAutomaton::note_exact(std::string_view canonical) {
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

void WordAutomaton::allow_affixes() {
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
    word_affixes(entry.first, [&](std::string_view part) {
      affix_ids_.try_emplace(std::string(part), id);
      return false;
    });
  }
}

WordAutomaton::Walk::Walk(const WordAutomaton& a, Forms* forms) : a_(&a), forms_(forms), best_(a.len_.size(), 0) {
  if (forms_ != nullptr) {
    forms_->assign(a.ids_.size(), std::string());
    exact_.assign(a.ids_.size(), false);
    ends_.assign(a.len_.size(), nullptr);
  }
}

void WordAutomaton::Walk::word(std::string_view w) {
  const WordAutomaton& a = *a_;
  int32_t c = -1;
  if (!w.empty() && w[0] != kTextBreak) {
    if (auto id = a.ids_.find(w); id != a.ids_.end()) {
      c = id->second;
      if (forms_ != nullptr) exact_[static_cast<size_t>(c)] = true;
    } else if (forms_ != nullptr) {
      c = a.stood_for(w, *forms_);
    }
  }
  if (c < 0) {
    text_break();
    return;
  }
  // Matching statistics: the state and length of the longest suffix of the
  // text read so far that the pieces hold.
  while (v_ != 0 && !a.next_[static_cast<size_t>(v_)].contains(c)) {
    v_ = a.link_[static_cast<size_t>(v_)];
    l_ = a.len_[static_cast<size_t>(v_)];
  }
  if (auto t = a.next_[static_cast<size_t>(v_)].find(c); t != a.next_[static_cast<size_t>(v_)].end()) {
    v_ = t->second;
    ++l_;
  } else {
    v_ = 0;
    l_ = 0;
  }
  if (l_ > best_[static_cast<size_t>(v_)]) {
    best_[static_cast<size_t>(v_)] = l_;
    if (forms_ != nullptr) ends_[static_cast<size_t>(v_)] = w.data() + w.size();
  }
}

std::vector<uint32_t> WordAutomaton::Walk::finish() {
  const WordAutomaton& a = *a_;
  if (forms_ != nullptr) {
    for (size_t id = 0; id < exact_.size(); ++id) {
      if (exact_[id]) (*forms_)[id].clear();
    }
  }
  std::vector<uint32_t> best = best_;
  for (int32_t s : a.by_len_desc_) {
    const int32_t p = a.link_[static_cast<size_t>(s)];
    if (best[static_cast<size_t>(s)] > 0 && p > 0 && a.len_[static_cast<size_t>(p)] > best[static_cast<size_t>(p)]) {
      best[static_cast<size_t>(p)] = a.len_[static_cast<size_t>(p)];
      // Where the longer string was read, so was this end of it.
      if (!ends_.empty()) ends_[static_cast<size_t>(p)] = ends_[static_cast<size_t>(s)];
    }
  }
  return best;
}

std::vector<uint32_t> WordAutomaton::longest_runs(const std::vector<uint32_t>& best) const {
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

void WordAutomaton::runs_of(TextKind kind, const std::vector<uint32_t>& longest, ContextRunList& out,
                            const Forms* forms, uint64_t bytes, const Walk* walk, std::vector<Place>* places) const {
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
  const bool joined_runs = words > 2 * units_.size();
  if (joined_runs) {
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
      if (places != nullptr) {
        Place place;
        if (walk != nullptr && !joined_runs && !walk->places().empty()) {
          place.end = walk->places()[static_cast<size_t>(state_of(first + count - 1, static_cast<uint32_t>(count)))];
          place.words = count;
        }
        places->push_back(place);
      }
    }
  }
}

// The word of the pieces that the learner's `word` stands for by a
// beginning or an end, or that the comparison cannot tell from it (-1:
// none); `word` is recorded as that word's form (with learner forms, the
// shortest when several stand for it, so that a run is one the learner
// writes; else only a shorter one). A word of the pieces that a text of the
// learner writes as it is stands for itself only.
int32_t WordAutomaton::stood_for(std::string_view word, Forms& forms) const {
  int32_t found = -1;
  if (auto it = affix_ids_.find(word); it != affix_ids_.end() && !exact_anywhere(it->second)) {
    found = it->second;
  } else {
    word_affixes(word, [&](std::string_view part) {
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

// The word of the pieces of `word`'s length in characters that differs from
// it only where one of the two holds a Latin letter that folding leaves
// outside ASCII (-1: none).
int32_t WordAutomaton::unsure_of(std::string_view word) const {
  const bool unsure_word = holds_unfolded_letter(word);
  if (unsure_ids_.empty() && !unsure_word) return -1;
  if (auto seen = unsure_memo_.find(word); seen != unsure_memo_.end()) return seen->second;
  int32_t found = -1;
  const size_t chars = char_count(word);
  for (int32_t id : unsure_word ? spaced_ids_ : unsure_ids_) {
    if (exact_anywhere(id) || id_chars_[static_cast<size_t>(id)] != chars) continue;
    if (letters_alike_but_unsure(word, id_texts_[static_cast<size_t>(id)])) {
      found = id;
      break;
    }
  }
  if (unsure_memo_.size() < kMaxUnsureWords) unsure_memo_.emplace(std::string(word), found);
  return found;
}

void WordAutomaton::build() {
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

// The state of the run of `l` words ending at word `e` (a word of the
// pieces, at most as many words as end there): the shortest ancestor of the
// prefix's state still at least `l` long.
int32_t WordAutomaton::state_of(size_t e, uint32_t l) const {
  int32_t s = ends_[e];
  for (size_t j = up_.size(); j-- > 0;) {
    const int32_t t = up_[j][static_cast<size_t>(s)];
    if (t != 0 && len_[static_cast<size_t>(t)] >= l) s = t;
  }
  return s;
}

// Whether the run of `l` words ending at word `e` is one the text holds.
bool WordAutomaton::occurs(const std::vector<uint32_t>& best, size_t e, uint32_t l) const {
  if (symbols_[e] < 0) return false;
  if (len_[static_cast<size_t>(ends_[e])] < l) return false;
  return best[static_cast<size_t>(state_of(e, l))] >= l;
}

RunIndex::RunIndex(ContextRunList runs) : runs_(std::move(runs)) {
  std::array<uint64_t, kTextKinds> learner{};
  std::array<uint64_t, kTextKinds> held{};
  std::array<std::vector<std::string>, kTextKinds> texts;
  for (const ContextRun& r : runs_) {
    const auto k = static_cast<size_t>(r.kind);
    ++kinds_[k].count;
    learner[k] = std::max(learner[k], r.bytes);
    held[k] = held[k] > UINT64_MAX - r.text.size() ? UINT64_MAX : held[k] + r.text.size();
    texts[k].push_back(r.text);
    for (FoldedWord& w : folded_words(r.text)) {
      // A run keeps the learner's word, which may be longer than the word
      // it stands for: that word's beginnings and ends are held too.
      if (!w.no_space) {
        word_affixes(w.text, [&](std::string_view part) {
          words_.add_part(part);
          return false;
        });
      }
      words_.add_word(std::move(w.text));
    }
  }
  for (size_t k = 0; k < kTextKinds; ++k) {
    KindRuns& kind = kinds_[k];
    if (kind.count == 0) continue;
    // No bound for the question: every asker of the shape writes its words.
    if (k != static_cast<size_t>(TextKind::Question)) {
      kind.bound = requester_bytes_bound(learner[k] > 0 ? learner[k] : held[k]);
    }
    for (const std::string& t : texts[k]) {
      kind.patterns.push_back(folded_pattern(t));
      kind.letters.add_from(kind.patterns.back());
      kind.letters.add_stretches_from(kind.patterns.back(), kSeparators);
      if (kind.patterns.back().empty()) kind.wordless = true;
      kind.longest_pattern = std::max(kind.longest_pattern, kind.patterns.back().size());
    }
    if (kind.count > kRunsLookedForAlone) kind.automaton = std::make_unique<WordAutomaton>(texts[k]);
  }
}

ContextRuns::ContextRuns(ContextRunList runs) {
  if (!runs.empty()) index_ = std::make_shared<const RunIndex>(std::move(runs));
}

const ContextRunList& ContextRuns::list() const {
  static const ContextRunList kNone;
  return index_ ? index_->runs() : kNone;
}

}  // namespace zelph
