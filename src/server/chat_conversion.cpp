/*
 * Turns a chat body and its headers into a RouteRequest or a ready 400 answer. It works in two
 * stages: chat_message_fields and chat_tool_fields pick the known fields out of the raw JSON and
 * refuse nothing, only noting what they could not use; chat_to_route_request then applies the
 * limits and rules in a fixed order, and the first one broken is the answer. Options of the
 * gateway's own come from the body's extension object before the x-zelph-* headers. Some unusable
 * values are dropped silently (intent, tier, cost, latency, temperature), while others (cache
 * mode, effort, tool choice) are refused.
 */
#include "server/chat_conversion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "server/errors.hpp"
#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace json = boost::json;

namespace {

// A member of `v` when `v` is an object holding `key`.
const json::value* member(const json::value& v, std::string_view key) {
  // Null stands for both "not an object" and "no such key", so lookups can be chained without
  // checking types in between.
  const json::object* o = v.if_object();
  return o ? o->if_contains(key) : nullptr;
}

// A value of another type reads like a missing key: for {"id": 5} the lookup of "id" gives null.
const json::string* string_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m ? m->if_string() : nullptr;
}

std::string text_of(const json::string& s) { return std::string(s.data(), s.size()); }

// Tab and printable ASCII only. Control bytes, DEL and every byte from 0x80 up, so all non-ASCII
// UTF-8, make a header value unreadable for read_header_value.
bool is_header_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

// Folds the wire's roles into three. Tool results become "user" messages, so a conversation of one
// assistant and one tool message passes the later check for a user message. The match is exact:
// "User" is not a known role.
std::optional<std::string> mapped_role(std::string_view role) {
  if (role == "system" || role == "developer") return "system";
  if (role == "user" || role == "tool" || role == "function") return "user";
  if (role == "assistant") return "assistant";
  return std::nullopt;
}

// The message, or the answer refusing it.
std::variant<ChatMessage, HttpResponse> convert_message(ChatMessageFields message) {
  std::optional<std::string> role = mapped_role(message.role);
  if (!role) return invalid_request("unsupported role " + quote_input(message.role, "'", "'"), "messages");
  // Tests the role as sent, because the mapped one no longer tells a tool message from a user's.
  // The older "function" role needs no id.
  if (message.role == "tool" && !message.tool_call_id) {
    return invalid_request("tool message requires tool_call_id", "messages");
  }
  // The part was only noted while the content was read; this is where it refuses the request.
  if (message.unsupported_part) {
    return invalid_request("unsupported content part type " + quote_input(*message.unsupported_part, "'", "'"),
                           "messages");
  }
  ChatMessage out;
  out.role = std::move(*role);
  out.content = std::move(message.content);
  out.tool_calls = std::move(message.tool_calls);
  out.tool_call_id = std::move(message.tool_call_id);
  return out;
}

// The schema of a function that takes no arguments, used for a tool whose parameters are missing
// or not an object.
json::value default_parameters() {
  json::object o;
  o["type"] = "object";
  o["properties"] = json::object();
  return o;
}

// The tool choice (possibly none), or the refusal.
std::variant<std::optional<std::string>, HttpResponse> convert_tool_choice(const std::optional<json::value>& choice) {
  // Absent and null both mean that no choice was made. Strings other than the three keywords,
  // numbers, booleans and lists fall through to the refusal at the end. An object is never
  // refused: {"function": {"name": "search"}} gives "search", and one without a function name
  // counts as no choice.
  if (!choice || choice->is_null()) return std::optional<std::string>();
  if (const json::string* s = choice->if_string()) {
    if (*s == "auto" || *s == "none" || *s == "required") return std::optional<std::string>(text_of(*s));
  } else if (choice->is_object()) {
    const json::value* function = member(*choice, "function");
    const json::string* name = function ? string_member(*function, "name") : nullptr;
    if (name) return std::optional<std::string>(text_of(*name));
    return std::optional<std::string>();
  }
  return invalid_request("unsupported tool_choice " + quote_input(write_json(*choice), "", ""), "tool_choice");
}

// True for an empty run as well, so callers that need at least one digit must check for that
// themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The decimal floating-point grammar of the cost header: sign, digits with
// an optional point (one digit run may be empty, not both), optional
// exponent; or inf, infinity, nan in any letter case after the sign.
std::optional<double> conversion_parse_decimal(std::string_view text) {
  std::string_view rest = text;
  bool negative = false;
  // The sign is taken off here because std::from_chars accepts no leading '+'; a minus is put back
  // on the result at the end.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  const std::string word = ascii_lower(rest);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  // The text is checked by hand before the conversion. "-1.5e3" leaves "1.5e3" after its sign:
  // mantissa "1.5", whole "1", fraction "5", exponent "3", result -1500. Without an 'e' the
  // mantissa is the whole rest.
  const size_t exp_at = rest.find_first_of("eE");
  const std::string_view mantissa = rest.substr(0, exp_at);
  const size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  // ".5" and "5." pass, "." does not. A second point lands in the fraction and fails as a
  // non-digit, so "1.2.3" is refused.
  if (!all_digits(whole) || !all_digits(fraction) || (whole.empty() && fraction.empty())) return std::nullopt;
  bool negative_exponent = false;
  if (exp_at != std::string_view::npos) {
    std::string_view exponent = rest.substr(exp_at + 1);
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
      negative_exponent = exponent[0] == '-';
      exponent.remove_prefix(1);
    }
    if (exponent.empty() || !all_digits(exponent)) return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero, too large is infinite.
    value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != rest.data() + rest.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// "+250" gives 250. "-1", "1.5", "+" and the empty text give nothing, and so does a number beyond
// 64 bits such as 18446744073709551616, which from_chars reports as out of range.
std::optional<uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || !all_digits(text)) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Exact lower-case names only; "High" is refused by the caller.
bool is_effort(std::string_view e) {
  return e == "minimal" || e == "low" || e == "medium" || e == "high" || e == "xhigh" || e == "max";
}

}  // namespace

// The first field of that name decides: if its value is unreadable or blank the result is empty,
// and a second field of the same name is not tried. Names are compared byte for byte, so `headers`
// must hold them in lower case, as the callers here spell them.
std::optional<std::string> read_header_value(const HeaderFields& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key != name) continue;
    if (!std::all_of(value.begin(), value.end(), [](char c) { return is_header_byte(static_cast<unsigned char>(c)); })) {
      return std::nullopt;
    }
    std::string_view trimmed = trim_white_space(value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

// A value already found wins and the header is not even read; the three functions below work
// alike. An unknown intent is ignored, not refused.
std::optional<Intent> header_intent(std::optional<Intent> found, const HeaderFields& headers) {
  if (found) return found;
  std::optional<std::string> text = read_header_value(headers, "x-zelph-intent");
  if (!text) return std::nullopt;
  Result<Intent> intent = intent_from_text(*text);
  if (!intent.ok()) return std::nullopt;
  return intent.value();
}

std::optional<Tier> header_tier(std::optional<Tier> found, const HeaderFields& headers) {
  if (found) return found;
  std::optional<std::string> text = read_header_value(headers, "x-zelph-tier");
  return text ? parse_tier_ignore_case(*text) : std::nullopt;
}

// May return infinity, NaN or a negative number, since the grammar allows them;
// chat_to_route_request drops those afterwards, for the header and the body alike.
std::optional<double> header_max_cost_usd(std::optional<double> found, const HeaderFields& headers) {
  if (found) return found;
  std::optional<std::string> text = read_header_value(headers, "x-zelph-max-cost-usd");
  return text ? conversion_parse_decimal(*text) : std::nullopt;
}

std::optional<uint64_t> header_max_latency_ms(std::optional<uint64_t> found, const HeaderFields& headers) {
  if (found) return found;
  std::optional<std::string> text = read_header_value(headers, "x-zelph-max-latency-ms");
  return text ? parse_unsigned(*text) : std::nullopt;
}

// Yields one usable call per invocation. `pos` is the caller's cursor: it moves past an entry
// before that entry is judged, so a skipped one is not met again and the caller's loop ends.
// Entries without a string id or function name are passed over silently.
std::optional<ToolCall> tool_call_from_message(const json::array& entries, size_t& pos) {
  while (pos < entries.size()) {
    const json::value& entry = entries[pos++];
    const json::string* id = string_member(entry, "id");
    const json::value* function = member(entry, "function");
    const json::string* name = function ? string_member(*function, "name") : nullptr;
    if (!id || !name) continue;
    ToolCall call{text_of(*id), text_of(*name), "{}"};
    const json::value* args = member(*function, "arguments");
    // Arguments sent as a string are kept as they are, without being parsed. Any other value is
    // written out as JSON text, so an object {"a": 1} also ends up as a string. Missing or null
    // arguments leave "{}".
    if (args && args->is_string()) {
      call.arguments = text_of(args->get_string());
    } else if (args && !args->is_null()) {
      call.arguments = write_json(*args);
    }
    return call;
  }
  return std::nullopt;
}

// Keys that are missing or of the wrong type leave their field at its default; judging the result
// is left to convert_message.
ChatMessageFields chat_message_fields(const json::value& message) {
  ChatMessageFields out;
  if (const json::string* role = string_member(message, "role")) out.role = text_of(*role);
  if (const json::value* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    const json::array& entries = calls->get_array();
    size_t pos = 0;
    while (std::optional<ToolCall> call = tool_call_from_message(entries, pos)) out.tool_calls.push_back(std::move(*call));
  }
  if (const json::string* id = string_member(message, "tool_call_id")) out.tool_call_id = text_of(*id);
  const json::value* content = member(message, "content");
  if (!content) return out;
  if (const json::string* s = content->if_string()) {
    out.content = text_of(*s);
  } else if (const json::array* parts = content->if_array()) {
    // A flag instead of a test for empty content, because the first text may itself be empty: the
    // parts "" and "b" give "\nb", not "b".
    bool first = true;
    for (const json::value& part : *parts) {
      const json::string* type = string_member(part, "type");
      // Only the first unsupported type is kept, for the error message. A part without a type is
      // not held against the message, and its text is still used.
      if (type && !is_text_part_type(*type) && !out.unsupported_part) out.unsupported_part = text_of(*type);
      const json::string* t = string_member(part, "text");
      if (!t) continue;
      if (!first) out.content += '\n';
      out.content.append(t->data(), t->size());
      first = false;
    }
  }
  return out;
}

ChatToolFields chat_tool_fields(const json::value& tool) {
  const json::value* function = &tool;
  const json::string* type = string_member(tool, "type");
  // Accepts the nested form {"type": "function", "function": {...}} and the flat one {"name":
  // ...}. Type "function" without a "function" member makes the pointer null, so such a tool comes
  // back empty even if it has a name at the top.
  if ((type && *type == "function") || member(tool, "function")) function = member(tool, "function");
  if (!function) return std::nullopt;
  const json::string* name = string_member(*function, "name");
  if (!name || name->empty()) return std::nullopt;
  ToolSpec spec;
  spec.name = text_of(*name);
  if (const json::string* d = string_member(*function, "description")) spec.description = text_of(*d);
  const json::value* params = member(*function, "parameters");
  spec.parameters = params && params->is_object() ? *params : default_parameters();
  if (const json::value* strict = member(*function, "strict"); strict && strict->is_bool()) spec.strict = strict->get_bool();
  return spec;
}

// Keeps one entry per message and per tool, unusable tools included, so the limits checked later
// count what the client sent. The raw JSON is cleared once read, so it does not travel on with the
// request.
ChatBody chat_body_from_request(ChatRequest request) {
  ChatBody out;
  out.messages.reserve(request.messages.size());
  for (const json::value& message : request.messages) out.messages.push_back(chat_message_fields(message));
  out.tools.reserve(request.tools.size());
  for (const json::value& tool : request.tools) out.tools.push_back(chat_tool_fields(tool));
  request.messages.clear();
  request.tools.clear();
  out.request = std::move(request);
  return out;
}

std::variant<RouteRequest, HttpResponse> chat_to_route_request(ChatRequest body, const HeaderFields& headers) {
  return chat_to_route_request(chat_body_from_request(std::move(body)), headers);
}

// The order of the checks is visible to clients: with several mistakes in a body, only the first
// one met here is reported. `body` refers into `read`, and its fields are moved out as they are
// used, so none may be read again after its turn.
std::variant<RouteRequest, HttpResponse> chat_to_route_request(ChatBody read, const HeaderFields& headers) {
  RouteRequest out;
  ChatRequest& body = read.request;

  if (read.messages.empty()) return invalid_request("messages must not be empty", "messages");
  // Counted before any message is converted, so an oversized list is refused without that work.
  // The tools below are treated the same way.
  if (read.messages.size() > kMaxMessages) {
    return invalid_request(fmt::format("too many messages (max {})", kMaxMessages), "messages");
  }
  out.messages.reserve(read.messages.size());
  for (ChatMessageFields& message : read.messages) {
    auto converted = convert_message(std::move(message));
    if (auto* refused = std::get_if<HttpResponse>(&converted)) return std::move(*refused);
    out.messages.push_back(std::move(std::get<ChatMessage>(converted)));
  }

  if (read.tools.size() > kMaxTools) return invalid_request(fmt::format("too many tools (max {})", kMaxTools), "tools");
  out.tools.reserve(read.tools.size());
  for (ChatToolFields& tool : read.tools) {
    if (!tool) return invalid_request("each tool needs function.name", "tools");
    out.tools.push_back(std::move(*tool));
  }

  // Checked even when there are no tools, so a malformed choice is refused in either case; a valid
  // one without tools is dropped at the end.
  auto choice = convert_tool_choice(body.tool_choice);
  if (auto* refused = std::get_if<HttpResponse>(&choice)) return std::move(*refused);
  out.tool_choice = std::move(std::get<std::optional<std::string>>(choice));

  // Looks at the mapped roles, so tool and function messages count as user messages here.
  if (std::none_of(out.messages.begin(), out.messages.end(), [](const ChatMessage& m) { return m.role == "user"; })) {
    return invalid_request("at least one user message is required", "messages");
  }

  // Stays empty when the body has no extension object, so the code below can read it without
  // asking.
  ZelphExt ext;
  if (body.zelphgw) {
    if (body.zelphgw->context.size() > kMaxContextChunks) {
      return invalid_request(fmt::format("too many context chunks (max {})", kMaxContextChunks));
    }
    ext = std::move(*body.zelphgw);
  }
  out.context = std::move(ext.context);

  // "auto" and the program's name leave the choice to the router;
  // "auto/<tier>" asks for a tier.
  std::optional<Tier> model_tier;
  if (body.model && !body.model->empty() && *body.model != "auto" && *body.model != "zelphgw") {
    if (body.model->starts_with("auto/")) {
      // Five is the length of "auto/". A tier that cannot be parsed leaves both the tier and the
      // model open, so a later source may still set the tier.
      model_tier = parse_tier_ignore_case(std::string_view(*body.model).substr(5));
    } else {
      out.model = std::move(*body.model);
    }
  }

  out.tags = std::move(ext.tags);
  if (std::optional<std::string> header_tags = read_header_value(headers, "x-zelph-tags")) {
    std::string_view rest = *header_tags;
    while (true) {
      const size_t comma = rest.find(',');
      // Without a comma `substr` takes all that is left, and the loop ends after this piece. Blank
      // pieces are skipped: "a, ,b" gives "a" and "b".
      std::string_view piece = trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) out.tags.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  // std::unique removes only neighbours that are equal, so the sort must come first. Body tags
  // ["b"] with the header "b,a" end as ["a", "b"]; the client's order is not kept.
  std::sort(out.tags.begin(), out.tags.end());
  out.tags.erase(std::unique(out.tags.begin(), out.tags.end()), out.tags.end());

  // max_tokens wins over max_completion_tokens when both are sent. The limit is pulled into range,
  // not refused: 0 becomes 1, and anything above kMaxOutputTokens becomes that maximum.
  if (std::optional<uint32_t> limit = body.max_tokens ? body.max_tokens : body.max_completion_tokens) {
    out.max_tokens = std::clamp<uint32_t>(*limit, 1, kMaxOutputTokens);
  }

  out.intent = header_intent(ext.intent, headers);
  // Order of precedence: the extension's tier, then the one in "auto/<tier>", then the header.
  out.tier = header_tier(ext.tier ? ext.tier : model_tier, headers);
  out.max_cost_usd = header_max_cost_usd(ext.max_cost_usd, headers);
  // An unusable cap is removed, so the request goes on without a cost limit of its own.
  if (out.max_cost_usd && (!std::isfinite(*out.max_cost_usd) || *out.max_cost_usd < 0)) out.max_cost_usd.reset();
  out.max_latency_ms = header_max_latency_ms(ext.max_latency_ms, headers);
  out.prompt = ext.prompt ? std::move(ext.prompt) : read_header_value(headers, "x-zelph-prompt");
  // Outside 0 to 2 the temperature is left unset and the request still goes on.
  if (body.temperature && std::isfinite(*body.temperature) && *body.temperature >= 0.0f && *body.temperature <= 2.0f) {
    out.temperature = body.temperature;
  }
  out.cache_key = ext.cache_key ? std::move(ext.cache_key) : read_header_value(headers, "x-zelph-cache-key");
  if (std::optional<std::string> mode = ext.cache ? std::move(ext.cache) : read_header_value(headers, "x-zelph-cache")) {
    std::optional<CacheMode> parsed = parse_cache_mode(*mode);
    if (!parsed) return invalid_request("unsupported cache mode " + quote_input(ascii_lower(*mode), "'", "'"));
    out.cache = *parsed;
  }
  if (std::optional<std::string> effort =
          body.reasoning_effort ? std::move(body.reasoning_effort) : read_header_value(headers, "x-zelph-effort")) {
    if (!is_effort(*effort)) return invalid_request("unsupported reasoning effort " + quote_input(*effort, "'", "'"));
    out.effort = std::move(effort);
  }
  // Sources in order: the extension object, the header, the body's `user`, then
  // `safety_identifier`. A later one is looked at only while no earlier one has given a value.
  std::optional<std::string> user = ext.user ? std::move(ext.user) : read_header_value(headers, "x-zelph-user");
  // An empty `user` of the body names no one: it is as if absent.
  if (!user && body.user && !body.user->empty()) user = std::move(body.user);
  // The official clients send the end user as `safety_identifier` in place
  // of the `user` they mark deprecated: it names the same person.
  const char* user_field = "user";
  if (!user && body.safety_identifier) {
    user = std::move(body.safety_identifier);
    user_field = "safety_identifier";
  }
  // Answers and budgets are kept per user: a user cut short or dropped would
  // share them with every other long one, so an over-long one is refused.
  if (user && user->size() > kMaxUserBytes) {
    // The limit counts bytes, not characters, so non-ASCII names reach it sooner. `user_field`
    // serves only this message and its parameter name.
    return invalid_request(fmt::format("{} too long (max {} bytes)", user_field, kMaxUserBytes), user_field);
  }
  // An empty name leaves the request without a user, which the budget check then treats as
  // anonymous.
  if (user && !user->empty()) out.user = std::move(user);

  if (body.response_format && !body.response_format->is_null()) {
    const json::string* type = string_member(*body.response_format, "type");
    // Only the type is checked; the value, with any schema inside, is passed on as it came.
    if (!type || (*type != "text" && *type != "json_object" && *type != "json_schema")) {
      return invalid_request("unsupported response_format " + quote_input(write_json(*body.response_format), "", ""),
                             "response_format");
    }
    out.response_format = std::move(body.response_format);
  }

  if (body.n && *body.n != 1) return invalid_request("n must be 1", "n");
  SamplingOptions& sampling = body.sampling;
  if (sampling.stop && !sampling.stop->is_null()) {
    const json::array* list = sampling.stop->if_array();
    // An empty list passes too, since std::all_of holds for no elements.
    const bool fits = sampling.stop->is_string() ||
                      (list && std::all_of(list->begin(), list->end(), [](const json::value& v) { return v.is_string(); }));
    if (!fits) return invalid_request("stop must be a string or a list of strings", "stop");
  } else {
    // A JSON null is turned into absence, so later code has to tell only two states apart; the
    // same goes for logit_bias.
    sampling.stop.reset();
  }
  if (sampling.logit_bias && !sampling.logit_bias->is_null()) {
    if (!sampling.logit_bias->is_object()) return invalid_request("logit_bias must be an object", "logit_bias");
  } else {
    sampling.logit_bias.reset();
  }
  out.sampling = std::move(sampling);

  out.stream = body.stream;
  // A choice among tools means nothing without any, so it is removed after it has been validated
  // above.
  if (out.tools.empty()) out.tool_choice.reset();
  return out;
}

}  // namespace zelph
