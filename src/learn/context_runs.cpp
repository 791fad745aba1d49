#include "learn/context_runs.hpp"

#include <algorithm>
#include <utility>

#include "api/route_request.hpp"
#include "learn/text_fold.hpp"
#include "learn/word_breaks.hpp"
#include "util/async.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// The texts of one kind as the learner's side reads them.
struct KindTexts {
  RequestTexts* texts;
  TextKind kind;
};

}  // namespace

void RequestTexts::add_json(TextKind kind, std::string_view text) {
  if (over_bound_) return;
  bytes_[static_cast<size_t>(kind)] += text.size();
  if (!append_json_text(canon_[static_cast<size_t>(kind)], text, wanted_)) {
    over_bound_ = true;
    for (std::string& c : canon_) std::string().swap(c);
  }
}

void RequestTexts::add(TextKind kind, std::string_view text) {
  if (over_bound_) return;
  bytes_[static_cast<size_t>(kind)] += text.size();
  // A user is one identifier: a run of it is met by the whole user only.
  if (!append_text(canon_[static_cast<size_t>(kind)], text, kind == TextKind::User, wanted_)) {
    over_bound_ = true;
    for (std::string& c : canon_) std::string().swap(c);
  }
}

void RequestTexts::set_question(std::string_view question) {
  canon_[static_cast<size_t>(TextKind::Question)].clear();
  bytes_[static_cast<size_t>(TextKind::Question)] = 0;
  add(TextKind::Question, question);
}

RequestTexts RequestTexts::of_request(const RouteRequest& request, const DictionaryLetters* wanted) {
  RequestTexts texts;
  texts.wanted_ = wanted;
  const RequestProfile profile = RequestProfile::of(request);
  for (size_t k = 0; k < kTextKinds; ++k) {
    KindTexts into{&texts, static_cast<TextKind>(k)};
    for_each_text(
        request, profile, into.kind,
        [](void* c, std::string_view text, bool json) {
          auto* t = static_cast<KindTexts*>(c);
          if (json) {
            t->texts->add_json(t->kind, text);
          } else {
            t->texts->add(t->kind, text);
          }
          return !t->texts->over_bound_;
        },
        &into);
  }
  // The sizes a requester's are measured by, from the request as given.
  if (!texts.over_bound_) texts.bytes_ = profile.bytes;
  texts.wanted_ = nullptr;
  return texts;
}

boost::asio::awaitable<RequestTexts> await_request_texts(const RouteRequest& request,
                                                         const DictionaryLetters* wanted) {
  const RequestProfile profile = RequestProfile::of(request);
  uint64_t work = profile.read_work();
  if (work < kReadOnPoolFrom && work >= kReadOnPoolFrom / kDictionaryByteWork) {
    // Near the bound, what the sizes do not tell: a byte other than ASCII
    // costs several (util/work_estimate.hpp).
    struct Tally {
      uint64_t work;
      bool split;
    } tally{work, wanted == nullptr || !wanted->empty()};
    for (size_t k = 0; k < kTextKinds; ++k) {
      for_each_text(
          request, profile, static_cast<TextKind>(k),
          [](void* c, std::string_view text, bool) {
            auto* t = static_cast<Tally*>(c);
            // The units beyond the bytes the profile counted.
            WorkCounts counts = count_text(text, t->split);
            counts.bytes = 0;
            t->work += text_units(counts);
            return true;
          },
          &tally);
    }
    work = tally.work;
  }
  if (!runs_on_pool(WorkStep::ReadTexts, WorkCounts{.bytes = work})) {
    co_return RequestTexts::of_request(request, wanted);
  }
  auto read = [&] { return RequestTexts::of_request(request, wanted); };
  co_return co_await run_blocking(read);
}

namespace {

// For each word of the automaton's pieces, the longest run ending there that
// the folded stream `canonical` writes, with the learner's forms.
std::vector<uint32_t> longest_in(const WordAutomaton& a, std::string_view canonical, WordAutomaton::Forms* forms) {
  WordAutomaton::Walk walk(a, forms);
  size_t at = 0;
  while (at < canonical.size()) {
    size_t end = canonical.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = canonical.size();
    if (end > at) walk.word(canonical.substr(at, end - at));
    at = end + 1;
  }
  return a.longest_runs(walk.finish());
}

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

// A run's written text from the words of a stretch of a folded stream:
// words apart by a blank, nothing beside a character of a script without
// spaces.
std::string run_text_of(std::string_view stretch) {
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
    size_t first = at;
    while (first > 0 && canon[first] == kInner) first = canon.find_last_of(kSeparators, first - 1);
    size_t last = at + pattern.size() - 1;
    while (last != std::string_view::npos && canon[last] == kInner) last = canon.find_first_of(kSeparators, last + 1);
    if (last == std::string_view::npos) continue;
    std::string grown = run_text_of(canon.substr(first + 1, last - first - 1));
    if (!grown.empty()) run.text = std::move(grown);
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
    std::vector<uint32_t> longest = longest_in(finder, learner.canonical(kind), &forms);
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
    finder.runs_of(kind, longest, out, &forms, learner.bytes(kind));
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

std::string normalised_run_text(std::string_view text) {
  std::string out;
  bool last_no_space = true;
  split_words(fold_text(text), [&](std::string_view w, bool no_space) {
    if (!out.empty() && !no_space && !last_no_space) out.push_back(' ');
    out += w;
    last_no_space = no_space;
  });
  return out;
}

bool context_runs_within_bounds(const ContextRuns& runs, size_t max_text) {
  if (runs.size() > kMaxContextRuns) return false;
  size_t bytes = 0;
  for (const ContextRun& r : runs) bytes += r.text.size();
  return bytes <= max_context_run_bytes(max_text);
}

}  // namespace zelph
