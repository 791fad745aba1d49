/*
 * Reduces a request to identity values and judges a tool call's arguments and result. The
 * request's prompt, cache key, tags and tool names are flattened into one text, whose hash is the
 * scope; the owner digest then mixes that scope with the client key and user under a keyed hasher.
 * The two judgements are independent of this: each parses its JSON text and returns at the first
 * rule that decides. Nothing is kept between calls, so they may come in any order.
 */
#include "learn/trace_support.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/hash.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Keeps neighbouring fields apart: prompt "a" without a cache key gives a different text from
// cache key "a" without a prompt. Another value here would change every scope already stored.
constexpr char kScopeSeparator = '\x01';

bool trace_ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// With "sql" denied, "SQL" and "raw_sql" match but "mysql" does not, since the suffix must follow
// an underscore.
bool is_denied(std::string_view name, const std::vector<std::string>& deny_arg_names) {
  const std::string lowered = unicode_lower(name);
  for (const std::string& denied : deny_arg_names) {
    const std::string d = unicode_lower(denied);
    if (lowered == d || trace_ends_with(lowered, "_" + d)) return true;
  }
  return false;
}

bool looks_like_code(std::string_view s) {
  return s.find('\n') != std::string_view::npos || s.find(';') != std::string_view::npos ||
         s.find("--") != std::string_view::npos || s.find("/*") != std::string_view::npos;
}

}  // namespace

std::string request_scope_text(const RouteRequest& request) {
  std::string out;
  if (request.prompt) out += *request.prompt;
  out.push_back(kScopeSeparator);
  if (request.cache_key) out += *request.cache_key;
  out.push_back(kScopeSeparator);
  for (size_t i = 0; i < request.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += request.tags[i];
  }
  out.push_back(kScopeSeparator);
  std::vector<std::string_view> names;
  names.reserve(request.tools.size());
  for (const ToolSpec& t : request.tools) names.push_back(t.name);
  // Sorting makes the scope independent of the order in which tools are listed. The names are
  // views, not copies, so request.tools must stay unchanged until they are joined.
  std::sort(names.begin(), names.end());  // string_view compares bytes as unsigned
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += names[i];
  }
  return out;
}

uint64_t request_scope(const RouteRequest& request) { return stable_hash_str(request_scope_text(request)); }

Digest128 parked_owner(const RouteRequest& request) {
  SipHasher h = keyed_digest_hasher();
  h.write_u64(request_scope(request));
  // The presence byte separates an absent value from a present one that is zero or empty: no user
  // writes 0, an empty user writes 1 and then length 0.
  h.write_u8(request.client_key ? 1 : 0);
  if (request.client_key) {
    h.write_u64(request.client_key->lo);
    h.write_u64(request.client_key->hi);
  }
  h.write_u8(request.user ? 1 : 0);
  if (request.user) {
    h.write_u64(request.user->size());
    h.write(request.user->data(), request.user->size());
  }
  return h.finish128();
}

std::optional<std::string> check_learnable_arguments(std::string_view arguments,
                                                     const std::vector<std::string>& deny_arg_names,
                                                     uint64_t max_arg_len) {
  auto parsed = parse_json(arguments);
  if (!parsed.ok()) return std::string("arguments are not JSON");
  if (!parsed->is_object()) return std::string("arguments are not an object");
  for (const auto& member : parsed->as_object()) {
    const std::string_view name(member.key().data(), member.key().size());
    // The name is tested before the value's type, so a denied name refuses even a number or null.
    if (is_denied(name, deny_arg_names)) return "argument " + quote_input(name, "'", "'") + " is free-text code";
    const boost::json::value& v = member.value();
    if (v.is_array() || v.is_object()) {
      return "argument " + quote_input(name, "'", "'") + " is nested; only flat parameters are learned";
    }
    // Numbers, booleans and null pass here without a length or content check.
    if (!v.is_string()) continue;
    const std::string_view s(v.get_string().data(), v.get_string().size());
    // A string of exactly max_arg_len characters still passes.
    if (char_count(s) > max_arg_len) return fmt::format("argument {} longer than {} chars", quote_input(name, "'", "'"), max_arg_len);
    if (looks_like_code(s)) return "argument " + quote_input(name, "'", "'") + " looks like code";
  }
  return std::nullopt;
}

bool tool_result_is_error(std::string_view content) {
  const std::string_view trimmed = trim_white_space(content);
  if (trimmed.empty()) return true;
  auto parsed = parse_json(trimmed);
  if (!parsed.ok()) {
    // Only the beginning counts: "Error: timeout" is an error, "no error found" is not.
    const std::string lowered = unicode_lower(trimmed);
    return starts_with(lowered, "error") || starts_with(lowered, "failed") || starts_with(lowered, "exception") ||
           starts_with(lowered, "traceback");
  }
  if (!parsed->is_object()) return false;
  const boost::json::object& o = parsed->as_object();
  if (const auto* e = o.if_contains("error")) {
    if (!e->is_null() && !(e->is_bool() && !e->get_bool())) return true;
  }
  if (const auto* e = o.if_contains("errors")) {
    if (!e->is_null()) return true;
  }
  // Only a JSON false decides; true does not clear the result, so {"ok": true, "status": "failed"}
  // still reads as an error below.
  for (const char* key : {"ok", "success"}) {
    if (const auto* v = o.if_contains(key)) {
      if (v->is_bool() && !v->get_bool()) return true;
    }
  }
  if (const auto* s = o.if_contains("status")) {
    if (s->is_string()) {
      const std::string lowered = unicode_lower(std::string_view(s->get_string().data(), s->get_string().size()));
      if (lowered == "error" || lowered == "failed" || lowered == "failure") return true;
    }
  }
  return false;
}

}  // namespace zelph
