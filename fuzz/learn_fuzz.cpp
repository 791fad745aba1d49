// Learned routes: the snapshot reader, question shapes and slots, observed turns.
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "learn/answer_template.hpp"
#include "learn/observed_turn.hpp"
#include "learn/route_memory.hpp"
#include "learn/shapes.hpp"
#include "learn/template_derivation.hpp"
#include "planner/catalog_load.hpp"
#include "planner/slots.hpp"
#include "server/observed_turn_json.hpp"
#include "util/clock.hpp"
#include "util/json_reader.hpp"

namespace zelph::fuzz {
namespace {

const std::vector<std::string>& fuzz_vocab() {
  static const std::vector<std::string> vocab{"berlin", "new york", "Open", "σοφία", "a"};
  return vocab;
}

void check_spans(std::string_view text, const std::vector<SlotSpan>& spans) {
  size_t last_end = 0;
  for (const SlotSpan& s : spans) {
    ZELPHGW_FUZZ_CHECK(s.start < s.end);
    ZELPHGW_FUZZ_CHECK(s.end <= text.size());
    ZELPHGW_FUZZ_CHECK(s.start >= last_end);
    ZELPHGW_FUZZ_CHECK(text.substr(s.start, s.end - s.start) == s.text);
    last_end = s.end;
  }
}

const PlanCatalog& slot_catalog() {
  static const PlanCatalog catalog = [] {
    PlanCatalog c;
    PlanOperation op{.name = "orders", .description = "orders"};
    op.params["status"] = PlanParam{.type = "enum", .values = {"Open", "Closed"},
                                    .aliases = {{"Open", {"pending"}}}};
    op.params["amount"] = PlanParam{.type = "number", .min = 1.0, .max = 1000.0, .optional = true};
    op.params["count"] = PlanParam{.type = "integer", .optional = true};
    op.params["flag"] = PlanParam{.type = "boolean", .optional = true};
    op.params["city"] = PlanParam{.optional = true};
    c.operations.push_back(op);
    return c;
  }();
  return catalog;
}

}  // namespace

// Read, write, read again: the text written is stable.
void fuzz_route_snapshot(const uint8_t* data, size_t size) {
  auto routes = RouteSnapshot::deserialize(as_text(data, size));
  if (!routes.ok()) return;
  (void)LearnedRoute::serialize(*routes);
  const std::string written = RouteSnapshot::serialize(*routes);
  auto again = RouteSnapshot::deserialize(written);
  bool finite = true;
  for (const LearnedRoute& r : *routes) finite = finite && (!r.vector || vector_is_finite(*r.vector));
  if (!finite) return;
  ZELPHGW_FUZZ_CHECK(again.ok());
  ZELPHGW_FUZZ_CHECK(RouteSnapshot::serialize(*again) == written);
}

// Spans in bounds, ordered and not overlapping, on any bytes; the slot filler
// over the same question.
void fuzz_slots(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  const auto spans = scan_slots(text, fuzz_vocab());
  check_spans(text, spans);
  (void)shape_of(text, spans);
  // Spans out of order are ignored, not trusted.
  std::vector<SlotSpan> reversed(spans.rbegin(), spans.rend());
  (void)shape_of(text, reversed);
  const PlanCatalog& catalog = slot_catalog();
  const SlotQuestion q(text, fuzz_vocab());
  check_spans(text, q.spans);
  const auto specs = build_slot_specs(catalog, catalog.operations.front());
  auto filled = fill_slots(q, specs, {});
  if (auto* values = std::get_if<boost::json::object>(&filled)) (void)check_slot_fill(q, *values, {});
}

// An observed turn as the learning endpoint reads it, then learned into a
// fresh memory as the learning step does, and the question asked again. (A
// question with a value the arguments do not use keeps it in the learned
// shape, so the question itself need not be served.)
void fuzz_observed_turn(const uint8_t* data, size_t size) {
  JsonReader r(as_text(data, size));
  auto value = r.read_value();
  if (!value.ok()) return;
  auto turn = read_observed_turn(*value);
  if (!turn.ok()) return;
  static ManualClock clock;
  LearnedRouteMemory memory(LearnedRouteSettings{.vocab = fuzz_vocab(), .ttl_secs = 3600, .max_routes = 8,
                                                 .min_similarity = 0.5, .min_observations = 1},
                            clock);
  std::optional<std::string> tmpl = turn->answer_template;
  if (!tmpl && turn->answer && turn->tool_result)
    tmpl = derive_answer_template(*turn->answer, *turn->tool_result, turn->arguments);
  if (tmpl && !template_has_no_literal_data(memory.vocab(), *tmpl)) tmpl.reset();
  const auto shape = memory.learn(7, turn->question, turn->tool, turn->arguments, tmpl, turn->needs_analysis,
                                  std::nullopt);
  auto match = memory.match_request(7, turn->question);
  if (shape && match) {
    JsonReader args(match->arguments);
    ZELPHGW_FUZZ_CHECK(args.read_value().ok());
    if (match->answer_template) (void)render_template(*match->answer_template, *value, "raw", {}, 10);
  }
}

}  // namespace zelph::fuzz
