#include "learn/template_agreement.hpp"

#include <algorithm>

#include "api/route_request.hpp"
#include "learn/answer_template.hpp"
#include "learn/shapes.hpp"
#include "util/char_codes.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

SipHasher keyed(const IdentityKey& key) { return SipHasher(key[0], key[1], 2, 4, /*wide=*/true); }

void write_text(SipHasher& h, std::string_view text) {
  h.write_u64(text.size());
  h.write(text.data(), text.size());
}

// `text` with each date among its slot spans replaced by the kind: a date in
// a system text does not make a new identity each day. Names, numbers and
// codes stay: "You assist Alice Smith, account 4711" and the same words for
// Bob Jones are two identities, whose templates may hold their data. Only
// the dates are looked for (the other kinds and the vocabulary leave the
// text as it is), in one pass: a long system text costs its length.
void write_masked(SipHasher& h, std::string_view text) {
  const std::vector<ByteSpan> dates = date_spans(text);
  h.write_u64(static_cast<uint64_t>(dates.size()));
  size_t at = 0;
  for (const ByteSpan& d : dates) {
    write_text(h, text.substr(at, d.start - at));
    h.write_u8(static_cast<uint8_t>(SlotType::Date));
    at = d.end;
  }
  write_text(h, text.substr(at));
}

void write_digest(SipHasher& h, const Digest128& d) {
  h.write_u64(d.lo);
  h.write_u64(d.hi);
}

void put_hex64(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (int shift = 60; shift >= 0; shift -= 4) out.push_back(kDigits[(v >> shift) & 0xF]);
}

// Whether `observed` holds two differing values, and two identities.
struct Agreement {
  bool values_differ = false;
  bool identities_differ = false;
};

Agreement agreement_of(const std::vector<TemplateObservation>& observed) {
  Agreement a;
  for (size_t i = 1; i < observed.size(); ++i) {
    a.values_differ = a.values_differ || observed[i].values != observed[0].values;
    a.identities_differ = a.identities_differ || observed[i].identity != observed[0].identity;
  }
  return a;
}

// Whether the turns of `identity` in `observed` wrote the text for two
// differing values.
bool agreed_by(const std::vector<TemplateObservation>& observed, const Digest128& identity) {
  const TemplateObservation* first = nullptr;
  for (const TemplateObservation& o : observed) {
    if (o.identity != identity) continue;
    if (first == nullptr) {
      first = &o;
    } else if (o.values != first->values) {
      return true;
    }
  }
  return false;
}

// How many differing values the operator's taught turns in `observed` hold.
size_t taught_values_of(const std::vector<TemplateObservation>& observed) {
  std::vector<Digest128> values;
  for (const TemplateObservation& o : observed) {
    if (o.identity == kTaughtIdentity && std::find(values.begin(), values.end(), o.values) == values.end()) {
      values.push_back(o.values);
    }
  }
  return values.size();
}

bool agreed_by_one(const std::vector<TemplateObservation>& observed) {
  return std::any_of(observed.begin(), observed.end(),
                     [&](const TemplateObservation& o) { return agreed_by(observed, o.identity); });
}

}  // namespace

Digest128 turn_identity(const IdentityKey& key, const RouteRequest& request,
                        const std::vector<std::string>& /*vocab: finds no date*/) {
  SipHasher h = keyed(key);
  h.write_u8(request.client_identity ? 1 : 0);
  if (request.client_identity) write_digest(h, *request.client_identity);
  h.write_u8(request.user ? 1 : 0);
  if (request.user) {
    // A named end user is one identity under one key, whatever its system
    // texts and tools say from turn to turn (a clock, a request id).
    write_text(h, *request.user);
    return h.finish128();
  }
  for (const ChatMessage& m : request.messages) {
    if (m.role != "system") continue;
    h.write_u8('s');
    write_masked(h, m.content);
  }
  for (const ToolSpec& tool : request.tools) {
    h.write_u8('t');
    write_text(h, tool.name);
    write_masked(h, tool.description);
  }
  return h.finish128();
}

Digest128 question_values_digest(const IdentityKey& key, std::string_view question,
                                 const std::vector<std::string>& vocab) {
  SipHasher h = keyed(key);
  h.write_u8('v');
  for (const SlotSpan& s : scan_slots(question, vocab)) write_text(h, ascii_lower(s.text));
  return h.finish128();
}

std::string digest_hex(const Digest128& d) {
  std::string out;
  out.reserve(32);
  put_hex64(out, d.lo);
  put_hex64(out, d.hi);
  return out;
}

std::optional<Digest128> parse_digest_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  uint64_t halves[2] = {0, 0};
  for (size_t i = 0; i < 32; ++i) {
    const char c = text[i];
    // Only what digest_hex writes reads back.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    halves[i / 16] = (halves[i / 16] << 4) | static_cast<uint64_t>(hex_digit_value(c));
  }
  return Digest128{halves[0], halves[1]};
}

size_t bound_candidates(std::vector<TemplateCandidate>& list, size_t max_entries) {
  const size_t before = list.size();
  std::erase_if(list, [](const TemplateCandidate& c) { return !template_within_bounds(c.text); });
  for (TemplateCandidate& c : list) {
    if (c.observed.size() > kMaxTemplateObservations) {
      c.observed.erase(c.observed.begin(), c.observed.end() - kMaxTemplateObservations);
    }
  }
  // Newest first, as long as they fit; the texts that were served before
  // ahead of all others, so that turns of new texts do not push out what an
  // upgrade left waiting.
  std::vector<bool> keep(list.size(), false);
  size_t kept = 0;
  size_t bytes = 0;
  for (const bool served : {true, false}) {
    for (size_t i = list.size(); i-- > 0;) {
      if (list[i].was_served != served) continue;
      if (kept == max_entries || bytes + list[i].text.size() > kMaxCandidateListBytes) break;
      keep[i] = true;
      ++kept;
      bytes += list[i].text.size();
    }
  }
  std::vector<TemplateCandidate> kept_list;
  kept_list.reserve(kept);
  for (size_t i = 0; i < list.size(); ++i) {
    if (keep[i]) kept_list.push_back(std::move(list[i]));
  }
  list = std::move(kept_list);
  return before - list.size();
}

namespace {

// Makes `candidate` the newest agreed text of `route`; the one held before
// goes to the older agreed texts, within their bound.
void agree_newest(RouteTemplates route, TemplateCandidate candidate) {
  if (*route.agreed && *route.shared && *route.shared_context) {
    route.older_agreed->push_back(
        TemplateCandidate{std::move(**route.shared), *route.needs_analysis, {}, std::move(*route.shared_context)});
    // Within the count and the bytes of a list, the oldest going first.
    bound_candidates(*route.older_agreed, kMaxOlderAgreedTemplates);
  }
  *route.shared = std::move(candidate.text);
  *route.needs_analysis = candidate.needs_analysis;
  *route.shared_context = std::move(candidate.context);
  *route.agreed = true;
}

}  // namespace

bool observe_template(RouteTemplates route, std::string text, bool needs_analysis, const TemplateObservation& seen,
                      ContextRuns context, size_t taught_values) {
  if (*route.agreed && *route.shared == text) {
    // What this turn did not copy from its own texts was not copied from a
    // context: the runs narrow to what both wrote.
    if (!*route.shared_context) return false;
    ContextRuns narrowed = narrow_context_runs(**route.shared_context, context);
    if (narrowed == **route.shared_context) return false;
    *route.shared_context = std::move(narrowed);
    return true;
  }
  if (auto older = std::find_if(route.older_agreed->begin(), route.older_agreed->end(),
                                [&](const TemplateCandidate& c) { return c.text == text; });
      older != route.older_agreed->end()) {
    // An older agreed text written again is the newest; its runs narrow.
    TemplateCandidate again = std::move(*older);
    route.older_agreed->erase(older);
    if (again.context) again.context = narrow_context_runs(*again.context, context);
    agree_newest(route, std::move(again));
    return true;
  }
  auto find_in = [&](std::vector<TemplateCandidate>& list) {
    return std::find_if(list.begin(), list.end(), [&](const TemplateCandidate& c) { return c.text == text; });
  };
  std::vector<TemplateCandidate>* list = route.per_identity;
  auto it = find_in(*list);
  if (it == list->end()) {
    list = route.waiting;
    it = find_in(*list);
  }
  TemplateCandidate candidate;
  bool narrowed = false;
  if (it == list->end()) {
    // A new text waits; it is the newest.
    candidate = TemplateCandidate{std::move(text), needs_analysis, {seen}, std::move(context)};
    list = route.waiting;
  } else {
    // The text seen again goes to the back: the newest of its list.
    candidate = std::move(*it);
    list->erase(it);
    if (std::find(candidate.observed.begin(), candidate.observed.end(), seen) == candidate.observed.end()) {
      candidate.observed.push_back(seen);
    }
    candidate.needs_analysis = needs_analysis;
    std::optional<ContextRuns> runs =
        candidate.context ? narrow_context_runs(*candidate.context, context) : std::move(context);
    narrowed = runs != candidate.context;
    candidate.context = std::move(runs);
  }
  const Agreement a = agreement_of(candidate.observed);
  if ((a.values_differ && a.identities_differ) ||
      taught_values_of(candidate.observed) >= std::max<size_t>(taught_values, 1)) {
    candidate.observed.clear();
    agree_newest(route, std::move(candidate));
    return true;
  }
  const bool was_waiting = list == route.waiting;
  if (was_waiting && agreed_by_one(candidate.observed)) {
    route.per_identity->push_back(std::move(candidate));
    bound_candidates(*route.per_identity, kMaxIdentityTemplates);
    return true;
  }
  list->push_back(std::move(candidate));
  bound_candidates(*list, was_waiting ? kMaxWaitingTemplates : kMaxIdentityTemplates);
  return narrowed && !was_waiting;
}

std::vector<ServedTemplate> templates_for_identity(const std::optional<FrozenText>& shared, bool needs_analysis,
                                                   bool agreed, const std::optional<ContextRuns>& shared_context,
                                                   const std::vector<TemplateCandidate>& older_agreed,
                                                   const std::vector<TemplateCandidate>& per_identity,
                                                   const Digest128* identity) {
  std::vector<ServedTemplate> out;
  if (identity != nullptr) {
    for (auto it = per_identity.rbegin(); it != per_identity.rend(); ++it) {
      if (it->context && agreed_by(it->observed, *identity)) {
        out.push_back(ServedTemplate{it->text, it->needs_analysis, *it->context});
      }
    }
  }
  if (agreed && shared && shared_context) out.push_back(ServedTemplate{*shared, needs_analysis, *shared_context});
  if (agreed) {
    for (auto it = older_agreed.rbegin(); it != older_agreed.rend(); ++it) {
      if (it->context) out.push_back(ServedTemplate{it->text, it->needs_analysis, *it->context});
    }
  }
  return out;
}

}  // namespace zelph
