// The written forms of learned routes: the compact snapshot text, the JSON
// values of the route endpoints, and the strict snapshot reader.

#include <algorithm>
#include <array>
#include <cmath>

#include "learn/answer_template.hpp"
#include "learn/route_bounds.hpp"
#include "learn/route_memory.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

constexpr std::array<std::string_view, 4> kSlotNames = {"Date", "Code", "Num", "Text"};

enum Field : size_t {
  kShape,
  kSlotTypes,
  kTool,
  kArgsTemplate,
  kAnswerTemplate,
  kNeedsAnalysis,
  kObservations,
  kHits,
  kVector,
  kScope,
  kSuccesses,
  kFailures,
  kQuarantined,
  kQuarantineReason,
  kTemplateAgreed,
  kIdentityTemplates,
  kWaitingTemplates,
};

// The object form: answer_template may be missing.
constexpr JsonField kRouteFields[] = {
    {"shape", true},         {"slot_types", true},   {"tool", true},      {"args_template", true},
    {"answer_template", false}, {"needs_analysis", true}, {"observations", true}, {"hits", true},
    {"vector", false},       {"scope", false},       {"successes", false}, {"failures", false},
    {"quarantined", false},  {"quarantine_reason", false},
    // Who the templates are served to; in object form only.
    {"template_agreed", false, true}, {"identity_templates", false, true}, {"waiting_templates", false, true},
};
constexpr JsonRecordSpec kRouteSpec{"LearnedRoute", kRouteFields};

// A template with the turns that agreed on it: each turn as the hex digests
// of its identity and of its question's values, one after the other.
constexpr JsonField kCandidateFields[] = {{"template", true}, {"needs_analysis", false}, {"observed", false}};
constexpr JsonRecordSpec kCandidateSpec{"TemplateCandidate", kCandidateFields};

// The array form: the first eight values are required, the last six default.
constexpr JsonField kRoutePositional[] = {
    {"shape", true},         {"slot_types", true},   {"tool", true},      {"args_template", true},
    {"answer_template", true}, {"needs_analysis", true}, {"observations", true}, {"hits", true},
    {"vector", false},       {"scope", false},       {"successes", false}, {"failures", false},
    {"quarantined", false},  {"quarantine_reason", false},
};
constexpr JsonRecordSpec kRoutePositionalSpec{"LearnedRoute", kRoutePositional};

constexpr JsonField kSnapshotFields[] = {{"routes", true}};
constexpr JsonRecordSpec kSnapshotSpec{"RouteSnapshot", kSnapshotFields};

void put_key(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out += "\":";
}

void put_u64(std::string& out, std::string_view key, uint64_t v) {
  put_key(out, key);
  out += std::to_string(v);
  out.push_back(',');
}

void put_bool(std::string& out, std::string_view key, bool v) {
  put_key(out, key);
  out += v ? "true" : "false";
  out.push_back(',');
}

void put_string(std::string& out, std::string_view key, std::string_view v) {
  put_key(out, key);
  append_json_string(out, v);
  out.push_back(',');
}

// A list of template candidates, left out when empty.
void put_candidates(std::string& out, std::string_view key, const std::vector<TemplateCandidate>& list) {
  if (list.empty()) return;
  put_key(out, key);
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    const TemplateCandidate& c = list[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    put_string(out, "template", c.text);
    put_bool(out, "needs_analysis", c.needs_analysis);
    put_key(out, "observed");
    out.push_back('[');
    for (size_t k = 0; k < c.observed.size(); ++k) {
      if (k > 0) out.push_back(',');
      append_json_string(out, digest_hex(c.observed[k].identity) + digest_hex(c.observed[k].values));
    }
    out += "]}";
  }
  out += "],";
}

// Writes one route; `component` writes one vector component.
template <typename Component>
void write_route(std::string& out, const LearnedRoute& r, Component&& component) {
  out.push_back('{');
  put_string(out, "shape", r.shape);
  put_key(out, "slot_types");
  out.push_back('[');
  for (size_t i = 0; i < r.slot_types.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, slot_type_name(r.slot_types[i]));
  }
  out += "],";
  put_string(out, "tool", r.tool);
  put_string(out, "args_template", r.args_template);
  if (r.answer_template) {
    put_string(out, "answer_template", *r.answer_template);
  } else {
    out += "\"answer_template\":null,";
  }
  put_bool(out, "needs_analysis", r.needs_analysis);
  put_u64(out, "observations", r.observations);
  put_u64(out, "hits", r.hits);
  if (r.vector) {
    put_key(out, "vector");
    out.push_back('[');
    for (size_t i = 0; i < r.vector->size(); ++i) {
      if (i > 0) out.push_back(',');
      component(out, (*r.vector)[i]);
    }
    out += "],";
  }
  put_u64(out, "scope", r.scope);
  put_u64(out, "successes", r.successes);
  put_u64(out, "failures", r.failures);
  put_bool(out, "quarantined", r.quarantined);
  if (r.quarantine_reason) put_string(out, "quarantine_reason", *r.quarantine_reason);
  if (r.template_agreed) put_bool(out, "template_agreed", true);
  put_candidates(out, "identity_templates", r.identity_templates);
  put_candidates(out, "waiting_templates", r.waiting_templates);
  out.back() = '}';
}

Result<void> read_slot_types(JsonReader& r, std::vector<SlotType>& out) {
  out.clear();
  return read_array(r, "a sequence", [&](size_t) -> Result<void> {
    ZELPH_TRY_ASSIGN(size_t index, read_variant(r, kSlotNames));
    out.push_back(static_cast<SlotType>(index));
    return {};
  });
}

Result<void> read_observation(JsonReader& r, std::vector<TemplateObservation>& out) {
  ZELPH_TRY_ASSIGN(std::string text, read_string(r));
  std::optional<Digest128> identity = text.size() == 64 ? parse_digest_hex(std::string_view(text).substr(0, 32))
                                                        : std::nullopt;
  std::optional<Digest128> values = identity ? parse_digest_hex(std::string_view(text).substr(32)) : std::nullopt;
  if (!values) return r.data_error("invalid value: string, expected 64 lower-case hex digits");
  out.push_back(TemplateObservation{*identity, *values});
  return {};
}

// A list of template candidates, kept within the bounds a route holds
// (what is over them, the oldest first, is not read in).
Result<void> read_candidates(JsonReader& r, std::vector<TemplateCandidate>& out, size_t max_entries) {
  out.clear();
  ZELPH_TRY(read_array(r, "a sequence", [&](size_t) -> Result<void> {
    TemplateCandidate c;
    ZELPH_TRY(read_record(r, kCandidateSpec, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return read_into(r, c.text);
        case 1: return read_into(r, c.needs_analysis);
        default: return read_array(r, "a sequence", [&](size_t) { return read_observation(r, c.observed); });
      }
    }));
    out.push_back(std::move(c));
    return {};
  }));
  bound_candidates(out, max_entries);
  return {};
}

Result<void> read_route_field(JsonReader& r, LearnedRoute& route, size_t field) {
  switch (static_cast<Field>(field)) {
    case kShape: return read_into(r, route.shape);
    case kSlotTypes: return read_slot_types(r, route.slot_types);
    case kTool: return read_into(r, route.tool);
    case kArgsTemplate: return read_into(r, route.args_template);
    case kAnswerTemplate: return read_into(r, route.answer_template);
    case kNeedsAnalysis: return read_into(r, route.needs_analysis);
    case kObservations: return read_into(r, route.observations);
    case kHits: return read_into(r, route.hits);
    case kVector: return read_into(r, route.vector);
    case kScope: return read_into(r, route.scope);
    case kSuccesses: return read_into(r, route.successes);
    case kFailures: return read_into(r, route.failures);
    case kQuarantined: return read_into(r, route.quarantined);
    case kQuarantineReason: return read_into(r, route.quarantine_reason);
    case kTemplateAgreed: return read_into(r, route.template_agreed);
    case kIdentityTemplates: return read_candidates(r, route.identity_templates, kMaxIdentityTemplates);
    case kWaitingTemplates: return read_candidates(r, route.waiting_templates, kMaxWaitingTemplates);
  }
  return {};
}

// A record in array form ('[' at the cursor): the fields in declared order,
// the optional ones only at the end. Over a parsed value, elements beyond the
// last field fail with the length of the array; over text with "trailing
// characters" where the first of them stands.
Result<void> read_positional(JsonReader& r, const JsonRecordSpec& spec, bool over_value,
                             FnRef<Result<void>(size_t)> read_field) {
  ZELPH_TRY(r.begin_array());
  bool first = true;
  const size_t n = spec.fields.size();
  for (size_t i = 0; i < n; ++i) {
    ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
    if (!more) {
      ZELPH_TRY(r.end_array());
      if (!spec.fields[i].required) return {};
      return r.data_error("invalid length " + std::to_string(i) + ", expected struct " + std::string(spec.name) +
                          " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
    }
    r.push_index(i);
    ZELPH_TRY(read_field(i));
    r.pop_path();
  }
  if (over_value) {
    size_t len = n;
    while (true) {
      ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
      if (!more) break;
      ZELPH_TRY(r.skip_value());
      ++len;
    }
    ZELPH_TRY(r.end_array());
    if (len > n) return r.data_error("invalid length " + std::to_string(len) + ", expected fewer elements in array");
    return {};
  }
  return r.end_array();
}

Result<void> read_route(JsonReader& r, bool over_value, LearnedRoute& route) {
  auto field = [&](size_t i) { return read_route_field(r, route, i); };
  if (r.peek() == '[') return read_positional(r, kRoutePositionalSpec, over_value, field);
  return read_record(r, kRouteSpec, field);
}

Result<void> read_routes(JsonReader& r, bool over_value, std::vector<LearnedRoute>& out, SnapshotDrops& dropped) {
  return read_array(r, "a sequence", [&](size_t) -> Result<void> {
    LearnedRoute route;
    ZELPH_TRY(read_route(r, over_value, route));
    // A stored or imported route is held only within the bounds a learned
    // one has, so that what the memory writes is what a start reads.
    if (route_over_bounds(route)) {
      ++dropped.routes;
      return {};
    }
    if (route.answer_template && !template_within_bounds(*route.answer_template)) {
      route.answer_template.reset();
      ++dropped.templates;
    }
    if (route.vector && route.vector->size() > kMaxRouteVectorDims) {
      route.vector.reset();
      ++dropped.vectors;
    }
    out.push_back(std::move(route));
    return {};
  });
}

Result<std::vector<LearnedRoute>> read_snapshot(JsonReader& r, bool over_value, SnapshotDrops& dropped) {
  std::vector<LearnedRoute> routes;
  auto field = [&](size_t) { return read_routes(r, over_value, routes, dropped); };
  if (r.peek() == '[') {
    ZELPH_TRY(read_positional(r, kSnapshotSpec, over_value, field));
  } else {
    ZELPH_TRY(read_record(r, kSnapshotSpec, field));
  }
  return routes;
}

}  // namespace

bool vector_is_finite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

void RouteSnapshot::append_route(std::string& out, const LearnedRoute& route) {
  write_route(out, route, [](std::string& o, float x) { o += format_json_f32(x); });
}

std::string RouteSnapshot::serialize(const std::vector<LearnedRoute>& routes) {
  std::string out = "{\"routes\":[";
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_route(out, routes[i]);
  }
  out += "]}";
  return out;
}

std::vector<boost::json::value> LearnedRoute::serialize(const std::vector<LearnedRoute>& routes) {
  std::vector<boost::json::value> out;
  out.reserve(routes.size());
  for (const LearnedRoute& route : routes) {
    std::string text;
    write_route(text, route, [](std::string& o, float x) { append_json_f32(o, x); });
    // The text was just written by us, so it parses.
    auto v = parse_json(text);
    out.push_back(v.ok() ? std::move(v).value() : boost::json::value());
  }
  return out;
}

Result<std::vector<LearnedRoute>> RouteSnapshot::deserialize(std::string_view text, SnapshotDrops* dropped_out) {
  JsonReader r(text);
  SnapshotDrops dropped;
  auto read = read_whole(r, [&dropped](JsonReader& rr) { return read_snapshot(rr, false, dropped); });
  if (dropped_out != nullptr) *dropped_out = dropped;
  return read;
}

Result<std::vector<LearnedRoute>> RouteSnapshot::deserialize_value(const boost::json::value& value) {
  SnapshotDrops dropped;
  return read_from_value(value, [&dropped](JsonReader& rr) { return read_snapshot(rr, true, dropped); });
}

void sort_routes_by_hits(std::vector<LearnedRoute>& routes) {
  std::stable_sort(routes.begin(), routes.end(),
                   [](const LearnedRoute& a, const LearnedRoute& b) { return a.hits > b.hits; });
}

}  // namespace zelph
