/*
 * Builds catalog records from JSON or YAML text. On the JSON side each record has a field table
 * whose positions match the switch in its reader, and the operation reader descends through its
 * parameter map into the parameter reader. On the YAML side the generic reader handles the records
 * through their traits, and the code here adds a recursive conversion of an arbitrary node to a
 * JSON value, needed for a parameter's default. Both sides hand errors back as return values,
 * passed up by the TRY macros.
 */
#include "config/catalog.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "util/json_record.hpp"
#include "util/yaml_scalar.hpp"

namespace zelph {

namespace {

// The full form of the YAML tag "!!str"; a plain scalar carrying it stays text, whatever it looks
// like.
constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

// The order is part of the file format as well as of the code: it gives the case numbers in
// deserialize_plan_param_json and the element positions of the array form.
constexpr JsonField kParamFields[] = {{"type"},   {"description"}, {"values"}, {"values_file"},
                                      {"aliases"}, {"pattern"},     {"min"},    {"max"},
                                      {"max_len"}, {"optional"},    {"default"}};
constexpr JsonRecordSpec kParamSpec{"PlanParam", kParamFields};

constexpr JsonField kOperationFields[] = {
    {"name", true}, {"description", true}, {"params"}, {"answer_template"}, {"examples"}};
constexpr JsonRecordSpec kOperationSpec{"PlanOperation", kOperationFields};

constexpr JsonField kFileFields[] = {{"operations", true}};
constexpr JsonRecordSpec kFileSpec{"File", kFileFields};

Result<void> read_params_json(JsonReader& r, std::map<std::string, PlanParam>& out) {
  out.clear();
  return read_map(r, [&](std::string&& key) -> Result<void> {
    // A fresh record for each key, so a repeated key replaces the earlier parameter whole and does
    // not merge with it: "a" given first with min 1 and then with max 5 ends with max 5 and no
    // min.
    PlanParam p;
    ZELPH_TRY(read_into(r, p));
    out.insert_or_assign(std::move(key), std::move(p));
    return {};
  });
}

// Wordings of a repeated key are replaced, not joined: "DE" given first with ["Germany"] and then
// with ["Deutschland"] keeps only the second list.
Result<void> read_aliases_json(JsonReader& r, std::map<std::string, std::vector<std::string>>& out) {
  out.clear();
  return read_map(r, [&](std::string&& key) -> Result<void> {
    std::vector<std::string> wordings;
    ZELPH_TRY(read_into(r, wordings));
    out.insert_or_assign(std::move(key), std::move(wordings));
    return {};
  });
}

yaml::Status json_scalar(const yaml::Node& n, boost::json::value& out) {
  // Style and tag are checked before the content, so a quoted "42" stays text while a plain 42
  // goes on to be resolved as a number.
  if (n.style != yaml::ScalarStyle::Plain || n.tag == kTagStr) {
    out = boost::json::string(n.text);
    return std::nullopt;
  }
  yaml::ScalarValue v = yaml::resolve_plain(n.text);
  switch (v.kind) {
    case yaml::ScalarValue::Kind::Null: out = nullptr; break;
    case yaml::ScalarValue::Kind::Bool: out = v.boolean; break;
    case yaml::ScalarValue::Kind::Unsigned: out = v.unsigned_value; break;
    case yaml::ScalarValue::Kind::Signed: out = v.signed_value; break;
    case yaml::ScalarValue::Kind::Float: out = v.float_value; break;
    case yaml::ScalarValue::Kind::Wide:
      // JSON values hold 64-bit integers only; refusing beats silently rounding.
      return yaml::invalid_value(v.text, "an integer of at most 64 bits");
    case yaml::ScalarValue::Kind::String: out = boost::json::string(v.text); break;
  }
  return std::nullopt;
}

}  // namespace

// ---- JSON ----

Result<PlanParam> deserialize_plan_param_json(JsonReader& r) {
  // Starts from the member defaults, and a key that is not given leaves its default in place; {}
  // yields a required parameter of type "string".
  PlanParam p;
  ZELPH_TRY(read_record(r, kParamSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, p.type);
      case 1: return read_into(r, p.description);
      case 2: return read_into(r, p.values);
      case 3: return read_into(r, p.values_file);
      case 4: return read_aliases_json(r, p.aliases);
      case 5: return read_into(r, p.pattern);
      case 6: return read_into(r, p.min);
      case 7: return read_into(r, p.max);
      case 8: return read_into(r, p.max_len);
      case 9: return read_into(r, p.optional);
      default: return read_into(r, p.default_value);
    }
  }));
  return p;
}

Result<PlanOperation> deserialize_plan_operation_json(JsonReader& r) {
  PlanOperation op;
  ZELPH_TRY(read_record(r, kOperationSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, op.name);
      case 1: return read_into(r, op.description);
      case 2: return read_params_json(r, op.params);
      case 3: return read_into(r, op.answer_template);
      default: return read_into(r, op.examples);
    }
  }));
  return op;
}

Result<void> read_into(JsonReader& r, PlanParam& out) {
  ZELPH_TRY_ASSIGN(out, deserialize_plan_param_json(r));
  return {};
}

// Serves the list read of File::operations in parse_json, where each element is one operation.
Result<void> read_into(JsonReader& r, PlanOperation& out) {
  ZELPH_TRY_ASSIGN(out, deserialize_plan_operation_json(r));
  return {};
}

namespace catalog {

Result<File> parse_json(std::string_view text) {
  JsonReader r(text);
  return read_whole(r, [](JsonReader& rr) -> Result<File> {
    File f;
    // The index is ignored because kFileFields has a single entry.
    ZELPH_TRY(read_record(rr, kFileSpec, [&](size_t) -> Result<void> { return read_into(rr, f.operations); }));
    return f;
  });
}

// The traits of File send "operations" to deserialize_plan_operations_yaml, and a parameter's
// "default" ends up in read_plan_param_default.
Result<File> parse_yaml(std::string_view text) { return yaml::from_yaml<File>(text); }

}  // namespace catalog

// ---- YAML ----

yaml::Status deserialize_plan_operations_yaml(yaml::Reader& r, std::vector<PlanOperation>& out) {
  return yaml::read_value(r, out);
}

yaml::Status deserialize_json_value_yaml(yaml::Reader& r, boost::json::value& out) {
  const yaml::Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  switch (n->kind) {
    // json_scalar knows neither the reader nor the position, so the node's mark and path are added
    // to its error here.
    case yaml::NodeKind::Scalar: return yaml::place(json_scalar(*n, out), n->mark, r.path());
    case yaml::NodeKind::Sequence: {
      boost::json::array a;
      ZELPH_YAML_TRY(yaml::read_sequence(r, "a sequence", [&a](yaml::Reader& item) -> yaml::Status {
        // Each element is converted by recursion into a value of its own, so [1, [a, b]] becomes
        // an array of a number and a nested array of two texts.
        boost::json::value v;
        ZELPH_YAML_TRY(deserialize_json_value_yaml(item, v));
        a.push_back(std::move(v));
        return std::nullopt;
      }));
      out = std::move(a);
      return std::nullopt;
    }
    case yaml::NodeKind::Mapping: {
      boost::json::object o;
      ZELPH_YAML_TRY(yaml::read_mapping(r, "a map", [&o](yaml::Reader& key, yaml::Reader& value) -> yaml::Status {
        std::string k;
        // JSON object keys are text, so the key is read as a string and not resolved: the mapping
        // {1: x} gets the key "1".
        ZELPH_YAML_TRY(yaml::read_string(key, k));
        boost::json::value v;
        ZELPH_YAML_TRY(deserialize_json_value_yaml(value, v));
        o.insert_or_assign(k, std::move(v));
        return std::nullopt;
      }));
      out = std::move(o);
      return std::nullopt;
    }
    case yaml::NodeKind::Void:
    case yaml::NodeKind::Alias: break;
  }
  // A value cut off by the end of the text: let the scalar reader report it.
  std::string ignored;
  return yaml::read_string(r, ignored);
}

yaml::Status read_plan_param_default(yaml::Reader& r, std::optional<boost::json::value>& out) {
  bool some = false;
  // Asked before converting, because a null that went through the conversion would come out as a
  // present JSON null, which is not the same as having no default.
  ZELPH_YAML_TRY(yaml::option_is_some(r, some));
  if (!some) {
    out.reset();
    return std::nullopt;
  }
  boost::json::value v;
  ZELPH_YAML_TRY(deserialize_json_value_yaml(r, v));
  out = std::move(v);
  return std::nullopt;
}

}  // namespace zelph
