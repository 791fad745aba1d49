// Files and texts read from outside: the configuration, prompt front matter,
// answer templates, the native models file and the planner model's reply.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/validate.hpp"
#include "fuzz/fuzz_support.hpp"
#include "learn/answer_template.hpp"
#include "learn/template_derivation.hpp"
#include "native/native_model.hpp"
#include "planner/catalog_load.hpp"
#include "planner/plan_reply.hpp"
#include "planner/validate_plan.hpp"
#include "prompts/prompt.hpp"
#include "util/json_reader.hpp"
#include "util/regex.hpp"

namespace zelph::fuzz {
namespace {

// Reads a single value from the start of the text and makes no check here for text after it. A
// text that does not parse turns into JSON null, so the caller has a value to render with on every
// input.
boost::json::value json_or_null(std::string_view text) {
  JsonReader r(text);
  auto v = r.read_value();
  if (!v.ok()) return nullptr;
  return std::move(*v);
}

// One operation per parameter kind, with a pattern and an enum with aliases.
const PlanCatalog& plan_catalog() {
  // Built on the first call and kept for the whole process, so the pattern is compiled once and
  // not on each fuzz input. Callers get a const reference, which keeps one input from changing
  // what the next one meets.
  static const PlanCatalog catalog = [] {
    PlanCatalog c;
    PlanOperation op{.name = "orders", .description = "orders of a month"};
    op.params["status"] = PlanParam{.type = "enum", .values = {"Open", "Closed"},
                                    .aliases = {{"Open", {"pending", "in progress"}}}};
    op.params["amount"] = PlanParam{.type = "number", .min = 1.0, .max = 1000.0, .optional = true};
    op.params["count"] = PlanParam{.type = "integer", .min = -5.0, .max = 100.0, .optional = true};
    op.params["flag"] = PlanParam{.type = "boolean", .optional = true};
    op.params["month"] = PlanParam{.pattern = "[0-9]{4}-[0-9]{2}", .optional = true};
    op.params["note"] = PlanParam{.max_len = 40, .optional = true};
    op.params["n"] = PlanParam{.type = "integer", .optional = true, .default_value = boost::json::value(5)};
    op.answer_template = "{{ rows | table }} {{params.month}} {{ count | N2 }}";
    c.operations.push_back(op);
    // An operation with no parameters and no answer template, so that plans naming it take the
    // paths where both are empty.
    c.operations.push_back(PlanOperation{.name = "bare", .description = "d"});
    // Keyed by operation and parameter name, with the same text as the pattern of "month" above;
    // the two have to be changed together. The anchors enclose a group so that they hold for the
    // whole pattern: "2024-05" matches and "x2024-05" does not. The result is dereferenced
    // unchecked, so the pattern must compile.
    c.patterns[{"orders", "month"}] = *compile_pattern("[0-9]{4}-[0-9]{2}", "^(?:", ")$");
    return c;
  }();
  return catalog;
}

}  // namespace

// Nothing is compared here: the input only has to pass through parsing and validation without a
// crash. Validation needs a parsed configuration, so it runs only after a successful parse.
void fuzz_config(const uint8_t* data, size_t size) {
  auto config = parse_config(as_text(data, size));
  if (config.ok()) (void)validate_config(*config);
}

void fuzz_front_matter(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  const FrontMatterSplit split = split_front_matter(text);
  if (split.front) {
    // The front matter must be a view into the input itself, from its first to its last byte. A
    // view of a temporary copy would fail this check.
    ZELPHGW_FUZZ_CHECK(split.front->data() >= text.data() &&
                       split.front->data() + split.front->size() <= text.data() + text.size());
  }
  // The body is held to the same rule, also when the text has no front matter.
  ZELPHGW_FUZZ_CHECK(split.body.data() >= text.data() && split.body.data() + split.body.size() <= text.data() + text.size());
  (void)parse_front_matter(text);
  (void)agent_definition_text("agent", text);
}

// Input: template, value JSON, raw text and answer, separated by U+001F.
void fuzz_answer_template(const uint8_t* data, size_t size) {
  // The four parts serve twice: first as template, value and raw text for rendering, then in other
  // roles for the derivation below.
  const auto parts = split_parts<4>(as_text(data, size));
  const boost::json::value value = json_or_null(parts[1]);
  const NamedValues named{{"name", "Ada"}, {"0", "zero"}};
  const std::string out = render_template(parts[0], value, parts[2], named, 20);
  (void)out;
  (void)count_resolved_placeholders(parts[0], value);
  // Derivation: answer parts[3], tool result parts[1], arguments parts[2].
  const auto derived = derive_answer_template(parts[3], parts[1], parts[2]);
  if (derived) {
    // The bound is computed from the length of the answer alone, so a long tool result or long
    // arguments must not make the template grow past it.
    ZELPHGW_FUZZ_CHECK(derived->size() <= max_derived_template_size(parts[3].size()));
    (void)template_has_no_literal_data({"berlin", "open"}, *derived);
  }
}

// Read, write, read again: the second read succeeds and writes the same text.
void fuzz_models_file(const uint8_t* data, size_t size) {
  const auto text = as_text(data, size);
  (void)parse_native_model(text);
  auto file = read_models_file(text);
  if (!file.ok()) return;
  const std::string written = write_models_file(*file);
  auto again = read_models_file(written);
  ZELPHGW_FUZZ_CHECK(again.ok());
  // Compared with the first written text and not with the input, since a file may be laid out
  // differently from what the writer gives.
  ZELPHGW_FUZZ_CHECK(write_models_file(*again) == written);
}

void fuzz_plan_reply(const uint8_t* data, size_t size) {
  const auto plan = parse_plan_reply(as_text(data, size));
  if (!plan) return;
  const PlanCatalog& catalog = plan_catalog();
  auto params = validate_plan(catalog, plan->op, plan->params);
  if (!params.ok()) return;
  const PlanOperation* op = find_operation(catalog.operations, plan->op);
  // A plan that passed validation must name an operation of the catalog, so the lookup by the same
  // name has to succeed.
  ZELPHGW_FUZZ_CHECK(op != nullptr);
  // Validation is idempotent: its own output validates to itself.
  auto again = validate_plan(catalog, plan->op, boost::json::value(*params));
  ZELPHGW_FUZZ_CHECK(again.ok() && *again == *params);
  // The reply's own parameters, as they were before validation, serve as the executor's data, so
  // the renderer gets values shaped by the input.
  const ExecutorOutcome outcome{std::nullopt, plan->params};
  (void)render_plan_answer(*op, boost::json::value(*params), outcome);
}

}  // namespace zelph::fuzz
