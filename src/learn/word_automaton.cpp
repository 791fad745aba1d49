#include "learn/word_automaton.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>

#include "learn/folded_words.hpp"
#include "learn/letter_fold.hpp"
#include "learn/word_affixes.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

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

bool separator_char(char c) { return c == kWordSep || c == kInner; }

}  // namespace

RunAutomaton::RunAutomaton(const std::vector<std::string>& patterns) {
  depth_.push_back(0);
  fail_.push_back(0);
  output_of_.push_back(-1);
  std::vector<int32_t> parent{0};
  std::vector<int32_t> symbol{-1};
  pattern_end_.reserve(patterns.size());
  for (size_t p = 0; p < patterns.size(); ++p) {
    const std::string_view pattern = patterns[p];
    int32_t node = 0;
    size_t words = 0;
    size_t at = pattern.empty() ? 0 : 1;
    while (at < pattern.size()) {
      size_t end = pattern.find(kWordSep, at);
      if (end == std::string_view::npos) end = pattern.size();
      const std::string_view w = pattern.substr(at, end - at);
      at = end + 1;
      if (w.empty()) continue;
      auto [id, fresh] = ids_.try_emplace(std::string(w), static_cast<int32_t>(ids_.size()));
      if (fresh) longest_word_ = std::max(longest_word_, w.size());
      const uint64_t key = (static_cast<uint64_t>(node) << 32) | static_cast<uint32_t>(id->second);
      auto [edge, added] = edges_.try_emplace(key, static_cast<int32_t>(depth_.size()));
      if (added) {
        depth_.push_back(depth_[static_cast<size_t>(node)] + 1);
        fail_.push_back(0);
        output_of_.push_back(-1);
        parent.push_back(node);
        symbol.push_back(id->second);
      }
      node = edge->second;
      ++words;
    }
    if (words == 0) {
      pattern_end_.push_back(-1);
      continue;
    }
    longest_pattern_ = std::max(longest_pattern_, words);
    int32_t& out = output_of_[static_cast<size_t>(node)];
    if (out < 0) {
      out = static_cast<int32_t>(output_patterns_.size());
      output_patterns_.emplace_back();
      output_depth_.push_back(depth_[static_cast<size_t>(node)]);
    }
    output_patterns_[static_cast<size_t>(out)].push_back(static_cast<uint32_t>(p));
    pattern_end_.push_back(out);
  }
  // Fail links, shallowest nodes first: a node's fail is the deepest node
  // that ends a proper suffix of its words. Along one pattern the fail
  // depth rises by at most one a word, so its walks stay within its words.
  std::vector<int32_t> order(depth_.size());
  for (size_t n = 0; n < order.size(); ++n) order[n] = static_cast<int32_t>(n);
  std::stable_sort(order.begin(), order.end(), [&](int32_t x, int32_t y) {
    return depth_[static_cast<size_t>(x)] < depth_[static_cast<size_t>(y)];
  });
  next_output_.assign(output_patterns_.size(), -1);
  chain_outputs_.assign(output_patterns_.size(), 1);
  chain_low_ = output_depth_;
  dict_.assign(depth_.size(), -1);
  for (const int32_t n : order) {
    const auto node = static_cast<size_t>(n);
    if (depth_[node] <= 1) {
      fail_[node] = 0;
    } else {
      int32_t f = fail_[static_cast<size_t>(parent[node])];
      int32_t to = -1;
      while (true) {
        ++build_steps_;
        to = child(f, symbol[node]);
        if (to >= 0 || f == 0) break;
        f = fail_[static_cast<size_t>(f)];
      }
      fail_[node] = to >= 0 ? to : 0;
    }
    if (node != 0) {
      const auto f = static_cast<size_t>(fail_[node]);
      dict_[node] = output_of_[f] >= 0 ? output_of_[f] : dict_[f];
      if (const int32_t out = output_of_[node]; out >= 0 && dict_[node] >= 0) {
        // The output below is shallower: its node came first.
        const auto o = static_cast<size_t>(out);
        const auto below = static_cast<size_t>(dict_[node]);
        next_output_[o] = dict_[node];
        chain_outputs_[o] = chain_outputs_[below] + 1;
        chain_low_[o] = chain_low_[below];
      }
    }
  }
}

RunAutomaton::Search::Search(const RunAutomaton& a, bool on_boundaries)
    : a_(&a), on_boundaries_(on_boundaries), boundary_((a.longest_pattern_ + 2 + 64) / 64 + 1, 0),
      sep_at_(a.longest_pattern_ + 2, 0), found_(a.output_patterns_.size(), 0), done_(a.output_patterns_.size(), 0),
      first_at_(a.output_patterns_.size(), std::string_view::npos), unfound_of_(a.output_patterns_.size(), -1),
      left_(a.pattern_end_.size()) {}

bool RunAutomaton::Search::found(size_t pattern) const {
  const int32_t out = a_->pattern_end_[pattern];
  return out >= 0 && found_[static_cast<size_t>(out)] != 0;
}

size_t RunAutomaton::Search::where_found(size_t pattern) const {
  const int32_t out = a_->pattern_end_[pattern];
  return out < 0 ? std::string_view::npos : first_at_[static_cast<size_t>(out)];
}

void RunAutomaton::Search::read(std::string_view more) {
  size_t at = 0;
  while (at < more.size()) {
    size_t end = at;
    while (end < more.size() && !separator_char(more[end])) ++end;
    if (started_ && end > at) {
      // A word longer than every word of the runs is none of them: no
      // more of it is kept.
      const size_t room = a_->longest_word_ - std::min(word_.size(), a_->longest_word_);
      if (end - at > room) word_too_long_ = true;
      word_.append(more.data() + at, std::min(end - at, room));
    }
    offset_ += end - at;
    if (end == more.size()) break;
    separator(more[end]);
    ++offset_;
    at = end + 1;
  }
}

// Whether the separator `back` words before the last one read is a word
// boundary (within the ring: never further back than a run's words).
bool RunAutomaton::Search::boundary_back(size_t back) const {
  const uint64_t sep = (words_ - back) % (boundary_.size() * 64);
  return ((boundary_[static_cast<size_t>(sep / 64)] >> (sep % 64)) & 1) != 0;
}

// The boundary bits of the 64 separators from `sep` on (bit i: sep + i).
// The ring holds 64 more than a run's separators: those past the last one
// read are stale, and no caller looks at them.
uint64_t RunAutomaton::Search::boundaries_from(uint64_t sep) const {
  const size_t ring_words = boundary_.size();
  const uint64_t at = sep % (ring_words * 64);
  const auto word = static_cast<size_t>(at / 64);
  const auto shift = static_cast<unsigned>(at % 64);
  const uint64_t low = boundary_[word] >> shift;
  return shift == 0 ? low : low | (boundary_[(word + 1) % ring_words] << (64 - shift));
}

void RunAutomaton::Search::report(size_t output, uint32_t depth) {
  found_[output] = 1;
  first_at_[output] = sep_at_[static_cast<size_t>((words_ - depth) % sep_at_.size())];
  left_ -= a_->output_patterns_[output].size();
}

void RunAutomaton::Search::separator(char c) {
  const uint64_t ring_bits = boundary_.size() * 64;
  auto set_boundary = [&](uint64_t sep, bool boundary) {
    const uint64_t at = sep % ring_bits;
    uint64_t& word = boundary_[static_cast<size_t>(at / 64)];
    const uint64_t bit = uint64_t{1} << (at % 64);
    word = boundary ? word | bit : word & ~bit;
  };
  if (!started_) {
    // The separator before the stream's first whole word.
    started_ = true;
    set_boundary(0, !on_boundaries_ || c == kWordSep);
    sep_at_[0] = offset_;
    return;
  }
  int32_t id = -1;
  if (!word_too_long_ && !word_.empty()) {
    ++steps_;
    if (auto it = a_->ids_.find(std::string_view(word_)); it != a_->ids_.end()) id = it->second;
  }
  word_.clear();
  word_too_long_ = false;
  ++words_;
  set_boundary(words_, !on_boundaries_ || c == kWordSep);
  sep_at_[static_cast<size_t>(words_ % sep_at_.size())] = offset_;
  // The deepest node that ends the words read and starts after a boundary:
  // the first node down the fail links of the last one whose start is a
  // boundary and that goes on with this word.
  int32_t next = 0;
  if (id >= 0) {
    int32_t v = state_;
    while (true) {
      ++steps_;
      const uint32_t d = a_->depth_[static_cast<size_t>(v)];
      // The start of v's words is d words before the separator ahead of
      // this word (the root starts there).
      if (boundary_back(d + 1)) {
        if (const int32_t to = a_->child(v, id); to >= 0) {
          next = to;
          break;
        }
      }
      if (v == 0) break;
      v = a_->fail_[static_cast<size_t>(v)];
    }
  }
  state_ = next;
  if (state_ == 0 || !boundary_back(0)) return;
  // The runs that end here on a boundary and started on one.
  const auto node = static_cast<size_t>(state_);
  const int32_t first = a_->output_of_[node] >= 0 ? a_->output_of_[node] : a_->dict_[node];
  if (first < 0 || done_[static_cast<size_t>(first)] != 0) return;
  const auto o = static_cast<size_t>(first);
  // One step an output down the links, or one step 64 depths of them.
  const uint64_t bit_steps = (a_->output_depth_[o] - a_->chain_low_[o]) / 64 + 1;
  if (a_->chain_outputs_[o] > 2 * bit_steps) {
    read_unfound(first);
  } else {
    walk_outputs(first);
  }
}

// An output whose every output down its links is found is not walked again.
void RunAutomaton::Search::walk_outputs(int32_t first) {
  visited_.clear();
  for (int32_t out = first; out >= 0 && done_[static_cast<size_t>(out)] == 0;) {
    ++steps_;
    const auto o = static_cast<size_t>(out);
    const uint32_t d = a_->output_depth_[o];
    if (found_[o] == 0 && boundary_back(d)) report(o, d);
    visited_.push_back(out);
    out = a_->next_output_[o];
  }
  for (size_t i = visited_.size(); i-- > 0;) {
    const auto o = static_cast<size_t>(visited_[i]);
    const int32_t below = a_->next_output_[o];
    done_[o] = found_[o] != 0 && (below < 0 || done_[static_cast<size_t>(below)] != 0) ? 1 : 0;
  }
}

// The outputs down the links of `first` that start on a boundary: its
// unfound ones' bits against the boundaries' bits, the separators before
// their starts being consecutive as their depths are. A bit is cleared
// once its output is found, here or elsewhere (found elsewhere, it is
// cleared when next met on a boundary): each output costs one step here
// beyond the steps of 64 depths.
void RunAutomaton::Search::read_unfound(int32_t first) {
  const auto o = static_cast<size_t>(first);
  const uint32_t top = a_->output_depth_[o];
  if (unfound_of_[o] < 0) {
    Unfound u;
    u.bits.assign((top - a_->chain_low_[o]) / 64 + 1, 0);
    for (int32_t out = first; out >= 0; out = a_->next_output_[static_cast<size_t>(out)]) {
      ++steps_;
      const auto below = static_cast<size_t>(out);
      u.outputs.push_back(out);
      if (found_[below] != 0) continue;
      const uint32_t j = top - a_->output_depth_[below];
      u.bits[j / 64] |= uint64_t{1} << (j % 64);
    }
    unfound_of_[o] = static_cast<int32_t>(unfound_.size());
    unfound_.push_back(std::move(u));
  }
  Unfound& u = unfound_[static_cast<size_t>(unfound_of_[o])];
  // Bit j: the output of depth top - j, whose start is the separator
  // words_ - top + j.
  const uint64_t base = words_ - top;
  uint64_t left = 0;
  for (size_t k = 0; k < u.bits.size(); ++k) {
    ++steps_;
    uint64_t met = u.bits[k] & boundaries_from(base + 64 * k);
    while (met != 0) {
      ++steps_;
      const auto bit = static_cast<unsigned>(std::countr_zero(met));
      met &= met - 1;
      u.bits[k] &= ~(uint64_t{1} << bit);
      const auto depth = static_cast<uint32_t>(top - (64 * k + bit));
      // The outputs are deepest first, their depths apart.
      const auto at = std::lower_bound(u.outputs.begin(), u.outputs.end(), depth, [&](int32_t out, uint32_t want) {
        return a_->output_depth_[static_cast<size_t>(out)] > want;
      });
      const auto hit = static_cast<size_t>(*at);
      if (found_[hit] == 0) report(hit, depth);
    }
    left |= u.bits[k];
  }
  if (left == 0) {
    done_[o] = 1;
    unfound_[static_cast<size_t>(unfound_of_[o])] = Unfound{};
  }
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

}  // namespace zelph
