/*
 * Prepares two things for routing rules: keyword lists folded to lower case, and YAML nodes turned
 * into JSON values. read_json_value resolves a node and calls itself through read_sequence and
 * read_mapping for nested values, while plain_scalar_json gives unquoted text its type. An error
 * in a nested value is passed up at once, and out is assigned only when its value is complete.
 */
#include "config/rules.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>

#include "util/text.hpp"
#include "util/yaml_scalar.hpp"

namespace zelph {

std::vector<std::vector<std::string>> lowered_rule_keywords(const std::vector<Rule>& rules) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rules.size());
  for (const Rule& rule : rules) {
    // A rule without keywords still gets an empty list, so index i here stays matched to rules[i].
    std::vector<std::string>& keywords = out.emplace_back();
    keywords.reserve(rule.any.size());
    for (const std::string& keyword : rule.any) keywords.push_back(unicode_lower(keyword));
  }
  return out;
}

}  // namespace zelph

namespace zelph::yaml {

namespace {

constexpr std::string_view kTagStr = "tag:yaml.org,2002:str";

boost::json::value plain_scalar_json(const std::string& text) {
  ScalarValue v = resolve_plain(text);
  switch (v.kind) {
    case ScalarValue::Kind::Null: return nullptr;
    case ScalarValue::Kind::Bool: return v.boolean;
    case ScalarValue::Kind::Unsigned: return v.unsigned_value;
    case ScalarValue::Kind::Signed: return v.signed_value;
    case ScalarValue::Kind::Float:
      // JSON has no spelling for infinity or NaN, hence null.
      if (!std::isfinite(v.float_value)) return nullptr;
      return v.float_value;
    case ScalarValue::Kind::Wide:
      // Beyond 64 bits a decimal integer travels as the nearest double;
      // other bases have no such reading and stay text.
      if (auto f = parse_float(text); f && std::isfinite(*f)) return *f;
      // Reached when parse_float yields nothing or a non-finite number, so the digits survive as
      // text.
      return boost::json::string(text);
    case ScalarValue::Kind::String: break;
  }
  return boost::json::string(text);
}

}  // namespace

Status read_json_value(Reader& r, boost::json::value& out) {
  const Node* n = nullptr;
  ZELPH_YAML_TRY(r.resolve(n));
  switch (n->kind) {
    case NodeKind::Void:
      out = nullptr;
      return std::nullopt;
    case NodeKind::Alias:
      return place(custom_error("EOF while parsing a value"), n->mark, r.path());
    case NodeKind::Scalar:
      // Quotes, block style or an explicit !!str tag keep the text as written: "12" stays a
      // string, while a plain 12 becomes a number.
      if (n->style != ScalarStyle::Plain || n->tag == kTagStr) {
        out = boost::json::string(n->text);
      } else {
        out = plain_scalar_json(n->text);
      }
      return std::nullopt;
    case NodeKind::Sequence: {
      boost::json::array arr;
      ZELPH_YAML_TRY(read_sequence(r, "a sequence", [&arr](Reader& item) -> Status {
        boost::json::value v;
        ZELPH_YAML_TRY(read_json_value(item, v));
        arr.push_back(std::move(v));
        return std::nullopt;
      }));
      out = std::move(arr);
      return std::nullopt;
    }
    case NodeKind::Mapping: {
      boost::json::object obj;
      ZELPH_YAML_TRY(read_mapping(r, "a map", [&obj](Reader& key, Reader& value) -> Status {
        std::string k;
        ZELPH_YAML_TRY(read_string(key, k));
        boost::json::value v;
        ZELPH_YAML_TRY(read_json_value(value, v));
        // Indexing appends a new key but reuses an existing one: a: 1, b: 2, a: 3 gives a = 3
        // followed by b = 2.
        obj[k] = std::move(v);
        return std::nullopt;
      }));
      out = std::move(obj);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace zelph::yaml
