/*
 * Turns the catalog's operations into the two things that steer the planner model: a readable
 * system text and a JSON schema that ties each operation name to its own parameters. Both walk the
 * same operation list and the same parameter maps, so the names in one match the names in the
 * other. The schema is assembled from the inside out: a schema per parameter, a branch per
 * operation, then a root object that holds the branches under "plan". Nothing is kept between
 * calls.
 */
#include "planner/planner_prompt.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace zelph {

namespace {

// An enum with 41 to 500 values appears in the system text without its values and aliases, while
// the schema still carries the values. Above 500 the schema falls back to a plain string as well.
constexpr size_t kPromptEnumLimit = 40;
constexpr size_t kSchemaEnumLimit = 500;

boost::json::array prompt_string_array(const std::vector<std::string>& items) {
  boost::json::array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

// The one-value enum pins "op" to its branch, so a reply that follows the schema cannot pair one
// operation's name with another's parameters.
boost::json::object op_property(std::string_view name) {
  boost::json::object op;
  op["type"] = "string";
  op["enum"] = boost::json::array{boost::json::string(name)};
  return op;
}

boost::json::object branch(std::string_view name, boost::json::object properties, boost::json::array required) {
  boost::json::object params;
  params["type"] = "object";
  params["properties"] = std::move(properties);
  params["required"] = std::move(required);
  params["additionalProperties"] = false;

  boost::json::object props;
  props["op"] = op_property(name);
  props["params"] = std::move(params);

  boost::json::object b;
  b["type"] = "object";
  b["properties"] = std::move(props);
  b["required"] = boost::json::array{"op", "params"};
  b["additionalProperties"] = false;
  return b;
}

// Types other than enum, number, integer and boolean become a plain string. Bounds are not
// written, so a number that fits the schema can still lie outside the parameter's range.
boost::json::object param_schema(const PlanParam& p) {
  boost::json::object base;
  if (p.type == "enum") {
    base["type"] = "string";
    if (p.values.size() <= kSchemaEnumLimit) base["enum"] = prompt_string_array(p.values);
  } else if (p.type == "number" || p.type == "integer" || p.type == "boolean") {
    base["type"] = p.type;
  } else {
    base["type"] = "string";
  }
  if (!p.optional) {
    base["description"] = p.description;
    return base;
  }
  // Being optional is expressed as a null alternative, because build_plan_schema puts every
  // parameter name in "required".
  boost::json::object null_type;
  null_type["type"] = "null";
  boost::json::object any;
  any["anyOf"] = boost::json::array{std::move(base), std::move(null_type)};
  any["description"] = p.description;
  return any;
}

}  // namespace

const std::string_view kPlannerPromptHeader =
    "You translate one question into one plan over a fixed catalog of operations. You never answer the question "
    "and never invent values.\n"
    "Choose the single operation that answers the question exactly and fill its parameters from the question.\n"
    "If no operation answers it exactly, or the question needs explanation, judgement, prediction or a calculation "
    "the operation does not perform, return op UNSUPPORTED.\n"
    "Optional parameters the question does not mention are null.\n"
    "\n"
    "Operations:\n";

std::string build_planner_prompt(const std::vector<PlanOperation>& operations) {
  std::string out(kPlannerPromptHeader);
  for (const PlanOperation& op : operations) {
    out += "- ";
    out += op.name;
    out += ": ";
    out += op.description;
    out += '\n';
    for (const auto& [name, p] : op.params) {
      out += "    ";
      out += name;
      out += " (";
      out += p.type;
      if (p.optional) out += ", optional";
      out += ')';
      if (!p.description.empty()) {
        out += ": ";
        out += p.description;
      }
      // Aliases hang on the same test as the values, so a long enum shows neither. A short one
      // ends like "one of [open, closed] (aliases: open = active / pending)".
      if (p.type == "enum" && p.values.size() <= kPromptEnumLimit) {
        out += " one of [";
        for (size_t i = 0; i < p.values.size(); ++i) {
          if (i > 0) out += ", ";
          out += p.values[i];
        }
        out += ']';
        if (!p.aliases.empty()) {
          out += " (aliases: ";
          bool first_entry = true;
          for (const auto& [key, list] : p.aliases) {
            if (!first_entry) out += "; ";
            first_entry = false;
            out += key;
            out += " = ";
            for (size_t i = 0; i < list.size(); ++i) {
              if (i > 0) out += " / ";
              out += list[i];
            }
          }
          out += ')';
        }
      }
      out += '\n';
    }
  }
  return out;
}

boost::json::value build_plan_schema(const std::vector<PlanOperation>& operations) {
  boost::json::array branches;
  branches.reserve(operations.size() + 1);
  for (const PlanOperation& op : operations) {
    boost::json::object properties;
    boost::json::array required;
    for (const auto& [name, p] : op.params) {
      properties[name] = param_schema(p);
      required.emplace_back(name);
    }
    branches.emplace_back(branch(op.name, std::move(properties), std::move(required)));
  }
  // Without this branch a reply bound to the schema would have to name some operation even when
  // none fits.
  branches.emplace_back(branch("UNSUPPORTED", {}, {}));

  boost::json::object any_of;
  any_of["anyOf"] = std::move(branches);
  // The alternatives sit one level down, so the root stays a plain object with a single member,
  // which parse_plan_reply unwraps.
  boost::json::object properties;
  properties["plan"] = std::move(any_of);

  boost::json::object root;
  root["type"] = "object";
  root["properties"] = std::move(properties);
  root["required"] = boost::json::array{"plan"};
  root["additionalProperties"] = false;
  return root;
}

}  // namespace zelph
