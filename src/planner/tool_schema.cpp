/*
 * Turns each property of a JSON Schema object into a slot spec in one pass, with two small helpers
 * reading numeric bounds and the required list. Malformed parts of the schema are ignored rather
 * than reported: the slot then simply lacks that bound, value or matcher. An unsupported type is
 * different, as it ends the pass and discards the specs built so far.
 */
#include "planner/tool_schema.hpp"

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/regex.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// Tests the shape only, so 2024-13-45 matches too.
constexpr std::string_view kDatePattern = "\\d{4}-\\d{2}-\\d{2}";

// The JSON library stores 10 as an integer and 10.5 as a double, so each number kind is read
// separately. An absent key arrives as null and, like a value that is no number, means no bound.
std::optional<double> json_number(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  return std::nullopt;
}

// Without a usable list nothing is required, so every slot becomes optional.
bool is_required(const json::array* required, std::string_view name) {
  if (required == nullptr) return false;
  for (const json::value& r : *required) {
    if (r.is_string() && std::string_view(r.get_string()) == name) return true;
  }
  return false;
}

}  // namespace

std::variant<std::vector<SlotSpec>, SlotOutcome> slot_specs_from_json_schema(const json::value& parameters) {
  std::vector<SlotSpec> out;
  const json::object* schema = parameters.if_object();
  if (schema == nullptr) return out;
  const json::value* props_value = schema->if_contains("properties");
  const json::object* props = props_value != nullptr ? props_value->if_object() : nullptr;
  if (props == nullptr) return out;
  const json::value* required_value = schema->if_contains("required");
  const json::array* required = required_value != nullptr ? required_value->if_array() : nullptr;

  out.reserve(props->size());
  for (const auto& member : *props) {
    SlotSpec spec;
    spec.name = std::string(member.key());
    spec.optional = !is_required(required, spec.name);
    spec.type = "string";
    const json::object* prop = member.value().if_object();
    // A property written as a bare true, for instance, stays a plain string slot without bounds.
    if (prop == nullptr) {
      out.push_back(std::move(spec));
      continue;
    }

    if (const json::value* e = prop->if_contains("enum"); e != nullptr && e->is_array()) {
      for (const json::value& item : e->get_array()) {
        if (item.is_string()) spec.values.emplace_back(item.get_string());
      }
    }
    // String values outrank the declared type: an "array" with enum ["a"] still becomes an enum.
    // With enum [1, 2] no value was kept, so the type decides.
    if (!spec.values.empty()) {
      spec.type = "enum";
    } else if (const json::value* t = prop->if_contains("type"); t != nullptr && t->is_string()) {
      const std::string_view type = t->get_string();
      if (type != "string" && type != "number" && type != "integer" && type != "boolean") {
        // This applies to optional properties as well.
        return SlotOutcome::unfillable(spec.name);
      }
      spec.type = std::string(type);
    }

    spec.min = json_number(prop->if_contains("minimum"));
    spec.max = json_number(prop->if_contains("maximum"));
    if (const json::value* d = prop->if_contains("default")) spec.default_value = *d;

    std::optional<std::string_view> pattern;
    if (const json::value* p = prop->if_contains("pattern"); p != nullptr && p->is_string()) {
      pattern = std::string_view(p->get_string());
    } else if (const json::value* f = prop->if_contains("format");
               f != nullptr && f->is_string() && std::string_view(f->get_string()) == "date") {
      pattern = kDatePattern;
    }
    // The group makes both anchors cover every alternative: a|b becomes ^(?:a|b)$, whereas ^a|b$
    // would also accept "ax".
    if (pattern) {
      // A pattern the engine refuses leaves the slot without one; the tool
      // stays usable.
      auto compiled = compile_client_pattern(*pattern, "^(?:", ")$");
      if (compiled.ok()) spec.pattern = std::move(compiled).value();
    }
    out.push_back(std::move(spec));
  }
  return out;
}

}  // namespace zelph
