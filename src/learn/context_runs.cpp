#include "learn/context_runs.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/route_request.hpp"
#include "learn/folded_words.hpp"
#include "learn/word_affixes.hpp"
#include "learn/word_automaton.hpp"
#include "learn/word_breaks.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// A walk of the automaton over the folded stream `canonical`, and for each
// word of its pieces the longest run ending there that the stream writes.
struct WalkedText {
  WordAutomaton::Walk walk;
  std::vector<uint32_t> longest;
};

WalkedText walk_text(const WordAutomaton& a, std::string_view canonical, WordAutomaton::Forms* forms) {
  WalkedText out{WordAutomaton::Walk(a, forms), {}};
  size_t at = 0;
  while (at < canonical.size()) {
    size_t end = canonical.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = canonical.size();
    if (end > at) out.walk.word(canonical.substr(at, end - at));
    at = end + 1;
  }
  out.longest = a.longest_runs(out.walk.finish());
  return out;
}

std::vector<uint32_t> longest_in(const WordAutomaton& a, std::string_view canonical, WordAutomaton::Forms* forms) {
  return walk_text(a, canonical, forms).longest;
}

// The words of the stream `canon` from the separator at `first` to the one
// at `last`, grown to the whole identifier or dictionary word they stand in
// (no run starts or ends at kInner), as a run's text; none when the stream
// ends inside it.
std::optional<std::string> grown_run(std::string_view canon, size_t first, size_t last) {
  while (first > 0 && canon[first] == kInner) first = canon.find_last_of(kSeparators, first - 1);
  while (last != std::string_view::npos && canon[last] == kInner) last = canon.find_first_of(kSeparators, last + 1);
  if (last == std::string_view::npos || last <= first) return std::nullopt;
  std::string grown = written_run_text(canon.substr(first + 1, last - first - 1));
  if (grown.empty()) return std::nullopt;
  return grown;
}

// The run the learner wrote at `place` of its stream `canon`: the words
// read there, in the learner's form, grown as grown_run says. A word's form
// is kept by word, not by place, so a run written from the forms alone may
// be one the learner's text writes nowhere (the form of one place beside
// the words of another).
std::optional<std::string> written_at(std::string_view canon, const WordAutomaton::Place& place) {
  if (place.end == nullptr || place.words == 0 || place.end < canon.data() ||
      place.end >= canon.data() + canon.size()) {
    return std::nullopt;
  }
  const auto last = static_cast<size_t>(place.end - canon.data());
  size_t first = last;
  for (size_t w = 0; w < place.words; ++w) {
    if (first == 0) return std::nullopt;
    first = canon.find_last_of(kSeparators, first - 1);
    if (first == std::string_view::npos) return std::nullopt;
  }
  return grown_run(canon, first, last);
}

// Each run as the learner's own text writes it when read as a requester's:
// a run found inside a longer word of a dictionary script or inside an
// identifier (Jane in jane.doe) grows to the whole word or identifier the
// learner wrote, which a requester must then write. A run its words' forms
// keep apart from every place of the learner's text stays as it is.
void as_the_learner_writes(ContextRunList& runs, const RequestTexts& learner) {
  for (ContextRun& run : runs) {
    const std::string_view canon = learner.canonical(run.kind);
    const std::string pattern = folded_pattern(run.text);
    if (pattern.empty() || find_run(canon, pattern, 0, true) != std::string_view::npos) continue;
    const size_t at = find_run(canon, pattern, 0, false);
    if (at == std::string_view::npos) continue;
    if (std::optional<std::string> grown = grown_run(canon, at, at + pattern.size() - 1)) run.text = std::move(*grown);
  }
  // Two runs grown to one word are one run.
  ContextRunList unique;
  for (ContextRun& run : runs) {
    auto same = std::find(unique.begin(), unique.end(), run);
    if (same == unique.end()) {
      unique.push_back(std::move(run));
    } else {
      same->bytes = std::max(same->bytes, run.bytes);
    }
  }
  runs = std::move(unique);
}

}  // namespace

ContextRuns find_context_runs(const std::vector<std::string>& pieces, const RequestTexts& learner) {
  ContextRunList out;
  WordAutomaton finder(pieces);
  if (finder.empty()) return out;
  finder.allow_affixes();
  finder.keep_learner_forms();
  // A word a text of the learner writes as it is is copied from there, not
  // from another word it begins or ends.
  for (size_t k = 0; k < kTextKinds; ++k) finder.note_exact(learner.canonical(static_cast<TextKind>(k)));
  const std::vector<WordAutomaton::Unit>& units = finder.units();
  WordAutomaton::Forms forms;
  // The question copies exactly: every asker of the shape writes its runs,
  // so a word it begins or ends is none of them.
  const std::vector<uint32_t> asked = longest_in(finder, learner.canonical(TextKind::Question), nullptr);
  finder.runs_of(TextKind::Question, asked, out, nullptr, learner.bytes(TextKind::Question));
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
    const std::string_view canon = learner.canonical(kind);
    WalkedText walked = walk_text(finder, canon, &forms);
    std::vector<uint32_t>& longest = walked.longest;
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
    const size_t before = out.size();
    std::vector<WordAutomaton::Place> places;
    finder.runs_of(kind, longest, out, &forms, learner.bytes(kind), &walked.walk, &places);
    // Each run in the words of a place the learner wrote it.
    for (size_t i = 0; i < places.size() && before + i < out.size(); ++i) {
      if (std::optional<std::string> text = written_at(canon, places[i])) out[before + i].text = std::move(*text);
    }
  }
  as_the_learner_writes(out, learner);
  return out;
}

ContextRuns narrow_context_runs(const ContextRuns& held, const ContextRuns& fresh) {
  ContextRunList out;
  for (size_t k = 0; k < kTextKinds; ++k) {
    const auto kind = static_cast<TextKind>(k);
    std::vector<std::string> pieces;
    uint64_t bytes = 0;
    for (const ContextRun& r : held) {
      if (r.kind != kind) continue;
      pieces.push_back(r.text);
      bytes = std::max(bytes, r.bytes);
    }
    if (pieces.empty()) continue;
    // What the other turn copied from any of its texts, or its question
    // wrote, keeps the held run in its held kind: only words that turn wrote
    // without a text of its own writing them were no context words. (Were a
    // copy from another kind of text dropped, a template two turns copied
    // from their system text and their chat would be served to everyone.)
    RequestTexts other;
    for (const ContextRun& r : fresh) {
      other.add(kind, r.text);
      if (r.kind == kind) bytes = std::max(bytes, r.bytes);
    }
    if (other.canonical(kind).empty()) continue;
    WordAutomaton finder(pieces);
    finder.allow_affixes();
    WordAutomaton::Forms forms;
    const std::vector<uint32_t> longest = longest_in(finder, other.canonical(kind), &forms);
    finder.runs_of(kind, longest, out, &forms, bytes);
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

const WordSet& words_of_runs(const ContextRuns& runs) {
  static const WordSet kNone;
  return runs.index() != nullptr ? runs.index()->words() : kNone;
}

std::vector<std::string> normalised_words(std::string_view text) {
  std::vector<std::string> out;
  for (FoldedWord& u : folded_words(text)) out.push_back(std::move(u.text));
  return out;
}

bool word_in_runs(std::string_view word, const WordSet& words) {
  if (words.contains(word)) return true;
  // A beginning or end of the word that is a run's whole word; never one
  // that is only a beginning or end of a run's word too.
  return word_affixes(word, [&](std::string_view part) { return words.holds_word(part); });
}

bool context_runs_within_bounds(const ContextRuns& runs, size_t max_text) {
  if (runs.size() > kMaxContextRuns) return false;
  size_t bytes = 0;
  for (const ContextRun& r : runs) bytes += r.text.size();
  return bytes <= max_context_run_bytes(max_text);
}

}  // namespace zelph
