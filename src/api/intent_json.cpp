/*
 * Reads intents and tiers from JSON by two routes: from a parsed boost::json value, where a name
 * may be a string or the single key of an object, and directly from a JsonReader. The first route
 * hands the name to the matchers of intent.cpp and words its type errors with describe_json_value.
 */
#include "api/intent_json.hpp"

#include <boost/json.hpp>

#include "util/json_debug.hpp"
#include "util/json_record.hpp"

namespace zelph {

namespace {

// The function passed in fixes the enum. "code" and {"code": null} both give Intent::Code, while
// {"code": 1} fails with "invalid type: integer `1`, expected unit variant".
template <typename E>
Result<E> map_from_json(const boost::json::value& v, Result<E> (*from_name)(std::string_view,
                                                                             const std::optional<std::string>&)) {
  if (v.is_string()) {
    const auto& s = v.get_string();
    return from_name(std::string_view(s.data(), s.size()), std::nullopt);
  }
  if (v.is_object()) {
    const auto& o = v.get_object();
    // Refuses the empty object too, which also makes the begin() below valid to dereference.
    if (o.size() != 1) return Error("invalid value: map, expected map with a single key");
    const auto& m = *o.begin();
    std::optional<std::string> accompanying;
    if (!m.value().is_null()) accompanying = describe_json_value(m.value());
    return from_name(std::string_view(m.key().data(), m.key().size()), accompanying);
  }
  return Error("invalid type: " + describe_json_value(v) + ", expected string or map");
}

}  // namespace

std::string describe_json_value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return v.get_bool() ? "boolean `true`" : "boolean `false`";
    case boost::json::kind::int64: {
      JsonNumber n;
      // Boost's parser stores integers that fit as int64, so a plain 1 arrives here; non-negative
      // ones are passed on as unsigned.
      if (v.get_int64() >= 0) {
        n.kind = JsonNumber::Kind::U64;
        n.u = static_cast<uint64_t>(v.get_int64());
      } else {
        n.kind = JsonNumber::Kind::I64;
        n.i = v.get_int64();
      }
      return describe_json_number(n);
    }
    case boost::json::kind::uint64: {
      JsonNumber n;
      n.u = v.get_uint64();
      return describe_json_number(n);
    }
    case boost::json::kind::double_: {
      JsonNumber n;
      n.kind = JsonNumber::Kind::F64;
      n.f = v.get_double();
      return describe_json_number(n);
    }
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      return "string " + debug_str_input(std::string_view(s.data(), s.size()));
    }
    case boost::json::kind::array: return "sequence";
    case boost::json::kind::object: return "map";
  }
  // The cases above cover each kind; this return only gives the function a result on the path
  // after the switch.
  return "map";
}

Result<Intent> intent_map_from_json(const boost::json::value& v) { return map_from_json<Intent>(v, intent_from_name); }
Result<Tier> tier_map_from_json(const boost::json::value& v) { return map_from_json<Tier>(v, tier_from_name); }

// read_variant yields an index into the name table, so the cast relies on the table following the
// enum's order.
Result<void> read_into(JsonReader& r, Intent& out) {
  ZELPH_TRY_ASSIGN(size_t i, read_variant(r, kIntentNames));
  out = static_cast<Intent>(i);
  return {};
}

Result<void> read_into(JsonReader& r, Tier& out) {
  ZELPH_TRY_ASSIGN(size_t i, read_variant(r, kTierNames));
  out = static_cast<Tier>(i);
  return {};
}

}  // namespace zelph
