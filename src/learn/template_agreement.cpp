#include "learn/template_agreement.hpp"

#include <algorithm>
#include <functional>

#include "api/route_request.hpp"
#include "learn/answer_template.hpp"
#include "learn/clock_words.hpp"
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

// `text` with what a clock or a counter writes (learn/clock_words.hpp)
// replaced by a mark: a date, a time, a request number or a weekday in a
// system text does not make a new identity each turn. Names, words and
// codes without a digit stay: "You assist Alice Smith" and the same words
// for Bob Jones are two identities, whose templates may hold their data.
// Each stretch kept is written with its length, each mark as a length no
// stretch has, so that no two texts masked differently write the same.
void write_masked(SipHasher& h, std::string_view text) {
  constexpr uint64_t kMark = ~uint64_t{0};
  size_t at = 0;
  for (const ByteSpan& m : clock_spans(text)) {
    write_text(h, text.substr(at, m.start - at));
    h.write_u64(kMark);
    at = m.end;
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

// The text a turn was read under (TemplateObservation).
Digest128 text_of(const TemplateObservation& o) { return o.text == Digest128{} ? o.identity : o.text; }

// Whether two turns of `observed` for differing values of two identities
// under two texts (for everyone), or under `text` (for that text), wrote
// it. A turn of an unknown text pairs with neither.
bool agreed_by_two(const std::vector<TemplateObservation>& observed, const Digest128* text) {
  for (size_t i = 0; i < observed.size(); ++i) {
    const Digest128 ti = text_of(observed[i]);
    if (ti == kUnknownText || (text != nullptr && ti != *text)) continue;
    for (size_t j = i + 1; j < observed.size(); ++j) {
      const Digest128 tj = text_of(observed[j]);
      if (tj == kUnknownText || observed[j].values == observed[i].values ||
          observed[j].identity == observed[i].identity) {
        continue;
      }
      if (text == nullptr ? tj != ti : tj == ti) return true;
    }
  }
  return false;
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

// Whether some identity, or some text, agreed on it: it is served to them.
bool agreed_by_one(const std::vector<TemplateObservation>& observed) {
  return std::any_of(observed.begin(), observed.end(), [&](const TemplateObservation& o) {
    const Digest128 text = text_of(o);
    return agreed_by(observed, o.identity) || agreed_by_two(observed, &text);
  });
}

}  // namespace

void for_each_identity_text(const RouteRequest& request,
                            const std::function<void(IdentityTextKind, std::string_view)>& f) {
  for (const ChatMessage& m : request.messages) {
    if (m.role == "system") f(IdentityTextKind::System, m.content);
  }
  for (const ToolSpec& tool : request.tools) {
    f(IdentityTextKind::ToolName, tool.name);
    f(IdentityTextKind::ToolDescription, tool.description);
  }
}

namespace {

void write_client(SipHasher& h, const RouteRequest& request) {
  h.write_u8(request.client_identity ? 1 : 0);
  if (request.client_identity) write_digest(h, *request.client_identity);
}

}  // namespace

Digest128 identity_text(const IdentityKey& key, const RouteRequest& request) {
  SipHasher h = keyed(key);
  write_client(h, request);
  h.write_u8(0);
  for_each_identity_text(request, [&](IdentityTextKind kind, std::string_view text) {
    switch (kind) {
      case IdentityTextKind::System:
        h.write_u8('s');
        write_masked(h, text);
        break;
      case IdentityTextKind::ToolName:
        h.write_u8('t');
        write_text(h, text);
        break;
      case IdentityTextKind::ToolDescription: write_masked(h, text); break;
    }
  });
  return h.finish128();
}

TurnIdentity identity_under_text(const IdentityKey& key, const RouteRequest& request, const Digest128& text) {
  TurnIdentity out{text, text};
  if (request.user) {
    // A named end user is one identity under one key, whatever its system
    // texts and tools say from turn to turn.
    SipHasher u = keyed(key);
    write_client(u, request);
    u.write_u8(1);
    write_text(u, *request.user);
    out.who = u.finish128();
  }
  return out;
}

TurnIdentity turn_identity(const IdentityKey& key, const RouteRequest& request) {
  return identity_under_text(key, request, identity_text(key, request));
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

size_t candidate_bytes(const TemplateCandidate& candidate) {
  size_t bytes = candidate.text.size() + kCandidateEntryBytes;
  if (candidate.context) {
    for (const ContextRun& run : *candidate.context) bytes += run.text.size() + kRunEntryBytes;
  }
  return bytes;
}

namespace {

template <typename Cost>
size_t bound_list(std::vector<TemplateCandidate>& list, size_t max_entries, size_t max_bytes, Cost&& cost) {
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
      const size_t c = cost(list[i]);
      if (kept == max_entries || bytes + c > max_bytes) break;
      keep[i] = true;
      ++kept;
      bytes += c;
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

}  // namespace

size_t bound_candidates(std::vector<TemplateCandidate>& list, size_t max_entries) {
  return bound_list(list, max_entries, kMaxCandidateListBytes, [](const TemplateCandidate& c) { return c.text.size(); });
}

size_t bound_candidates(std::vector<TemplateCandidate>& list) {
  return bound_list(list, kMaxCandidatesPerList, kMaxCustomerListBytes, candidate_bytes);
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
  if (agreed_by_two(candidate.observed, nullptr) ||
      taught_values_of(candidate.observed) >= std::max<size_t>(taught_values, 1)) {
    candidate.observed.clear();
    agree_newest(route, std::move(candidate));
    return true;
  }
  const bool was_waiting = list == route.waiting;
  if (was_waiting && agreed_by_one(candidate.observed)) {
    route.per_identity->push_back(std::move(candidate));
    bound_candidates(*route.per_identity);
    return true;
  }
  list->push_back(std::move(candidate));
  bound_candidates(*list);
  return narrowed && !was_waiting;
}

bool served_to(const TemplateCandidate& candidate, const TurnIdentity& identity) {
  return agreed_by(candidate.observed, identity.who) || agreed_by_two(candidate.observed, &identity.text);
}

std::vector<ServedTemplate> templates_for_identity(const std::optional<FrozenText>& shared, bool needs_analysis,
                                                   bool agreed, const std::optional<ContextRuns>& shared_context,
                                                   const std::vector<TemplateCandidate>& older_agreed,
                                                   const std::vector<TemplateCandidate>& per_identity,
                                                   const TurnIdentity* identity) {
  std::vector<ServedTemplate> out;
  if (identity != nullptr) {
    for (auto it = per_identity.rbegin(); it != per_identity.rend(); ++it) {
      if (it->context && served_to(*it, *identity)) {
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
