/*
 * Finds the operations whose parameters can be filled from the question's own words. Slot specs
 * are built for every operation, enum values named in the question are collected once across all
 * of them, and each operation is then filled and checked against those mentions. An operation that
 * lacks only a choice is filled a second time with provisional values. When several fit, those
 * accounting for the most mentions remain.
 */
#include "planner/fits.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace zelph {

namespace {

// One match before grouping: a half-open byte range of the original question, and the lowercased
// enum value it stands for.
struct RawMention {
  size_t start;
  size_t end;
  std::string value;
};

std::string lower_text(std::string_view s) {
  const bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? ascii_lower(s) : unicode_lower(s);
}

}  // namespace

std::vector<EnumMention> find_enum_mentions(const LoweredQuestion& lowered,
                                            const std::vector<std::vector<SlotSpec>>& specs) {
  std::vector<RawMention> raw;
  for (const auto& op_specs : specs) {
    for (const SlotSpec& spec : op_specs) {
      if (spec.type != "enum") continue;
      for (const std::string& value : spec.values) {
        std::string lowered_value;
        for_each_wording(spec, value, [&](std::string_view wording) {
          auto found = find_phrase(lowered.text(), wording);
          if (!found) return;
          // The match was made in the lowered text, whose byte offsets can differ from the
          // question's because lowercasing may change a character's length.
          auto [start, end] = lowered.to_source(found->first, found->second);
          if (lowered_value.empty()) lowered_value = lower_text(value);
          raw.push_back({start, end, lowered_value});
        });
      }
    }
  }
  // Earlier starts come first, and the longer match wins a tie, so a match at 0-13 is grouped
  // before one at 0-8 and then shuts it out. Equal ranges keep catalog order.
  std::stable_sort(raw.begin(), raw.end(), [](const RawMention& a, const RawMention& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  std::vector<EnumMention> groups;
  for (RawMention& m : raw) {
    auto same = std::find_if(groups.begin(), groups.end(),
                             [&](const EnumMention& g) { return g.start == m.start && g.end == m.end; });
    // This must come before the overlap test, since an equal range overlaps itself. Here one
    // wording may stand for several values, and all of them are kept.
    if (same != groups.end()) {
      if (std::find(same->values.begin(), same->values.end(), m.value) == same->values.end()) {
        same->values.push_back(std::move(m.value));
      }
      continue;
    }
    // Ranges that merely touch, such as 0-8 and 8-12, do not overlap. An earlier start wins even
    // over a longer match: 0-8 shuts out 4-20.
    const bool overlaps = std::any_of(groups.begin(), groups.end(),
                                      [&](const EnumMention& g) { return m.start < g.end && g.start < m.end; });
    if (overlaps) continue;
    groups.push_back({m.start, m.end, {std::move(m.value)}});
  }
  return groups;
}

// Counts the mentions explained by at least one string parameter, each mention once however many
// parameters match it. Parameters still open for choice are left out.
size_t mention_score(const std::vector<EnumMention>& mentions, const boost::json::object& params,
                     const std::vector<std::string>& choices) {
  std::vector<std::string> texts;
  for (const auto& kv : params) {
    if (!kv.value().is_string()) continue;
    if (std::find(choices.begin(), choices.end(), std::string_view(kv.key())) != choices.end()) continue;
    texts.push_back(lower_text(kv.value().get_string()));
  }
  if (texts.empty()) return 0;
  return static_cast<size_t>(std::count_if(mentions.begin(), mentions.end(), [&](const EnumMention& m) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
      return std::find(m.values.begin(), m.values.end(), t) != m.values.end();
    });
  }));
}

std::vector<StructuralFit> find_structural_fits(const std::vector<std::string>& vocab, std::string_view question,
                                                const PlanCatalog& catalog) {
  std::vector<StructuralFit> fits;
  if (catalog.operations.empty()) return fits;
  std::vector<std::vector<SlotSpec>> specs;
  specs.reserve(catalog.operations.size());
  for (const PlanOperation& op : catalog.operations) specs.push_back(build_slot_specs(catalog, op));

  const SlotQuestion q(question, vocab);
  // Drawn from all operations, so a fill is also checked against values that only another
  // operation lists.
  const std::vector<EnumMention> mentions = find_enum_mentions(q.lowered, specs);
  const boost::json::object no_preset;

  for (size_t i = 0; i < catalog.operations.size(); ++i) {
    const std::vector<SlotSpec>& op_specs = specs[i];
    auto filled = fill_slots(q, op_specs, no_preset);
    if (auto* params = std::get_if<boost::json::object>(&filled)) {
      if (check_slot_fill(q, *params, mentions)) {
        fits.push_back({catalog.operations[i].name, std::move(*params), {}});
      }
      continue;
    }
    const SlotOutcome& outcome = std::get<SlotOutcome>(filled);
    // Any other outcome rules the operation out.
    if (outcome.kind != SlotOutcome::Kind::NeedsChoice) continue;
    // Provisional first values only let the rest be filled and checked; the
    // caller decides the open parameters.
    boost::json::object preset;
    for (const std::string& name : outcome.names) {
      auto spec = std::find_if(op_specs.begin(), op_specs.end(), [&](const SlotSpec& s) { return s.name == name; });
      if (spec != op_specs.end() && !spec->values.empty()) {
        preset.insert_or_assign(name, boost::json::string(spec->values.front()));
      }
    }
    auto second = fill_slots(q, op_specs, preset);
    auto* params = std::get_if<boost::json::object>(&second);
    if (params == nullptr) continue;
    // The provisional values go before the check and the result, so neither takes them for
    // something the question said; the names travel on as the fit's open choices.
    for (const std::string& name : outcome.names) params->erase(name);
    if (check_slot_fill(q, *params, mentions)) {
      fits.push_back({catalog.operations[i].name, std::move(*params), outcome.names});
    }
  }

  if (fits.size() >= 2) {
    std::vector<size_t> scores;
    scores.reserve(fits.size());
    for (const StructuralFit& f : fits) scores.push_back(mention_score(mentions, f.params, f.choices));
    // Ties all stay: scores 2, 1, 2 keep the first and third fit in catalog order, and if every
    // score is 0 nothing is dropped. A lone fit is never scored.
    const size_t best = *std::max_element(scores.begin(), scores.end());
    std::vector<StructuralFit> kept;
    for (size_t i = 0; i < fits.size(); ++i) {
      if (scores[i] == best) kept.push_back(std::move(fits[i]));
    }
    fits = std::move(kept);
  }
  return fits;
}

}  // namespace zelph
