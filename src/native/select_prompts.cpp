/*
 * Decides which prompts apply to a request and folds their metadata into a copy of it. The choice
 * comes from the prompt field, from automatic selection or from the default name, and in each case
 * becomes one comma-separated text that fold_prompt_choice splits and looks up. The folded values
 * then fill only gaps in the request. The copy is made at the first real change, so an empty
 * result tells the caller that the request stands as it is.
 */
#include "native/select_prompts.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "learn/shapes.hpp"
#include "util/json_debug.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

constexpr double kDefaultMinConfidence = 0.85;
constexpr double kDefaultMinKnownWords = 0.7;

// The question of the request: the last user message without a tool-call id.
std::string_view question_of(const RouteRequest& request) {
  // Without a match the question is empty, which leaves only always-on prompts and the skill model
  // to pick from.
  for (auto it = request.messages.rbegin(); it != request.messages.rend(); ++it) {
    if (it->role == "user" && !it->tool_call_id) return it->content;
  }
  return {};
}

// The names automatic selection picks, in order.
std::vector<std::string> select_automatically(const PromptSet& prompts, const Config& config,
                                              const std::vector<std::string>& vocab,
                                              const NativeModelCell& skill_model, std::string_view question) {
  const std::string lowered = unicode_lower(question);
  std::vector<std::string> always;
  std::vector<std::pair<size_t, const std::string*>> triggered;
  for (const auto& [name, prompt] : prompts.prompts) {
    if (prompt.meta.always) {
      always.push_back(name);
      continue;
    }
    // Counts the triggers that occur, not how often: a question holding "sql" three times and
    // "index" once scores 2 against those two triggers. Empty triggers are skipped because find
    // would report them in any text.
    size_t score = 0;
    for (const std::string& trigger : prompt.meta.triggers) {
      if (trigger.empty()) continue;
      if (lowered.find(unicode_lower(trigger)) != std::string::npos) ++score;
    }
    if (score > 0) triggered.emplace_back(score, &name);
  }
  std::sort(always.begin(), always.end());
  // Names are unique, so the tie break makes the order, and with it the cut at max_auto,
  // independent of how the prompts are iterated.
  std::sort(triggered.begin(), triggered.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return *a.second < *b.second;
  });
  std::vector<std::string> selected = std::move(always);
  const size_t take = static_cast<size_t>(std::min<uint64_t>(config.prompts.max_auto, triggered.size()));
  for (size_t i = 0; i < take; ++i) selected.push_back(*triggered[i].second);
  // The skill model is asked only when no trigger pick was taken, which a max_auto of 0 also
  // brings about. Its options leave out always-on prompts, so its pick cannot repeat a name
  // already selected.
  if (take == 0) {
    std::optional<NativePrediction> skill = decide_skill_natively(skill_model, prompts, config, vocab, question);
    if (skill && skill->option != kNoSkill) selected.push_back(std::move(skill->option));
  }
  return selected;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

struct Folded {
  std::optional<Intent> intent;
  std::optional<Tier> tier;
  std::optional<std::string> model;
  std::optional<double> max_cost_usd;
  std::optional<uint64_t> max_latency_ms;
  std::vector<std::string> tags;
};

// The folded metadata of the prompts the choice names, or the
// unknown-prompt error at the first piece that names none.
Result<Folded> fold_prompt_choice(const PromptSet& prompts, std::string_view spec) {
  Folded f;
  size_t start = 0;
  // When no comma is left, start moves to size + 1 and ends the loop. Blank pieces are skipped, so
  // "a, ,b" names a and b, and an empty text folds to nothing.
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view piece = trim_white_space(spec.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    auto it = prompts.prompts.find(std::string(piece));
    if (it == prompts.prompts.end()) {
      return Error("unknown prompt " + shown_value(piece, "'", "'") + "; known: " + debug_str_list(prompt_names(prompts)));
    }
    const PromptMeta& m = it->second.meta;
    // For single values the later prompt wins if it sets one: with "a,b", b's tier replaces a's,
    // but a's stays when b has none. Tags add up instead, without repeats.
    if (m.intent) f.intent = m.intent;
    if (m.tier) f.tier = m.tier;
    if (m.model) f.model = m.model;
    if (m.max_cost_usd) f.max_cost_usd = m.max_cost_usd;
    if (m.max_latency_ms) f.max_latency_ms = m.max_latency_ms;
    for (const std::string& tag : m.tags) {
      if (!contains_text(f.tags, tag)) f.tags.push_back(tag);
    }
  }
  return f;
}

template <typename T>
bool fill_unset(std::optional<T>& target, const std::optional<T>& value) {
  if (target || !value) return false;
  target = value;
  return true;
}

}  // namespace

std::vector<std::string> skill_options(const PromptSet& prompts) {
  std::vector<std::string> out;
  for (const auto& [name, prompt] : prompts.prompts) {
    if (!prompt.meta.always) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> prompt_names(const PromptSet& prompts) {
  std::vector<std::string> out;
  out.reserve(prompts.prompts.size());
  for (const auto& entry : prompts.prompts) out.push_back(entry.first);
  std::sort(out.begin(), out.end());
  return out;
}

std::optional<NativePrediction> decide_skill_natively(const NativeModelCell& skill_model, const PromptSet& prompts,
                                                      const Config& config, const std::vector<std::string>& vocab,
                                                      std::string_view question) {
  // This shared copy is used to the end, so prediction and coverage see the same model even if the
  // cell is replaced meanwhile.
  const std::shared_ptr<const NativeModel> model = skill_model.get();
  if (!model) return std::nullopt;
  const double min_confidence = config.decisions ? config.decisions->min_confidence : kDefaultMinConfidence;
  const double min_known = config.decisions ? config.decisions->min_known_words : kDefaultMinKnownWords;
  const std::string shape = shape_of(question, scan_slots(question, vocab));
  std::vector<std::string> options = skill_options(prompts);
  // With a single skill prompt this is also the second option, without which predict_native gives
  // no answer.
  options.emplace_back(kNoSkill);
  std::optional<NativePrediction> p = predict_native(*model, shape, options);
  if (!p) return std::nullopt;
  // Negated so that a NaN on either side means no answer; a probability equal to the minimum
  // passes.
  if (!(p->probability >= min_confidence)) return std::nullopt;
  if (!(known_word_coverage(model->known_words, shape) >= min_known)) return std::nullopt;
  return p;
}

Result<std::optional<RouteRequest>> select_prompts(const PromptSet& prompts, const Config& config,
                                                   const std::vector<std::string>& vocab,
                                                   const NativeModelCell& skill_model, const RouteRequest& request) {
  std::optional<RouteRequest> copy;
  auto edit = [&]() -> RouteRequest& {
    if (!copy) copy = request;
    return *copy;
  };

  const std::optional<std::string>& field = request.prompt;
  const bool automatic = field ? *field == "auto" : config.prompts.auto_select;
  std::string spec;
  if (automatic) {
    const std::vector<std::string> selected =
        select_automatically(prompts, config, vocab, skill_model, question_of(request));
    std::optional<std::string> joined;
    if (!selected.empty()) joined = join(selected);
    // Puts the picked names in place of "auto", or clears the field when nothing was picked.
    // Without a field and without picks both sides are empty and no copy is made.
    if (request.prompt != joined) edit().prompt = joined;
    if (joined) {
      spec = *joined;
    } else if (prompts.default_name) {
      // The default prompt is applied, but its name is not written to the prompt field.
      spec = *prompts.default_name;
    } else {
      return copy;
    }
  } else if (field) {
    spec = *field;
  } else if (prompts.default_name) {
    spec = *prompts.default_name;
  } else {
    return copy;
  }

  Result<Folded> folded = fold_prompt_choice(prompts, spec);
  if (!folded.ok()) return std::move(folded).error();
  const Folded& f = folded.value();
  const RouteRequest& now = copy ? *copy : request;
  // Tests beforehand what the steps below would do, so that a request the prompts add nothing to
  // is not copied; a new member of Folded needs its place in both.
  const bool changes = (!now.intent && f.intent) || (!now.tier && f.tier) || (!now.model && f.model) ||
                       (!now.max_cost_usd && f.max_cost_usd) || (!now.max_latency_ms && f.max_latency_ms) ||
                       std::any_of(f.tags.begin(), f.tags.end(),
                                   [&](const std::string& t) { return !contains_text(now.tags, t); });
  if (!changes) return copy;
  RouteRequest& out = edit();
  fill_unset(out.intent, f.intent);
  fill_unset(out.tier, f.tier);
  fill_unset(out.model, f.model);
  fill_unset(out.max_cost_usd, f.max_cost_usd);
  fill_unset(out.max_latency_ms, f.max_latency_ms);
  for (const std::string& tag : f.tags) {
    if (!contains_text(out.tags, tag)) out.tags.push_back(tag);
  }
  return copy;
}

}  // namespace zelph
