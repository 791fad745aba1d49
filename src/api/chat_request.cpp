/*
 * Reads chat request bodies in two forms: one keeps messages and tools as JSON values, the other
 * reads them from the cursor straight into typed fields. Both go through the same field table and
 * share the step that checks the body and turns a failure into a rejection. A count gumade for
 * each read travels with the reader and bounds the lists. The helpers for messages and tools are
 * lenient: a member of an unexpected JSON type is skipped and treated as not given, but its value
 * is still consumed, so that reading can go on behind it.
 */
#include "api/chat_request.hpp"

#include <boost/json/object.hpp>

#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace {

// The position in this table is the index that the switches below test: "model" is 0, "zelphgw"
// 11, "stop" 12 and "safety_identifier" 23. Moving or inserting an entry means renumbering the
// cases in both readers and in read_extra_member, or values land in the wrong fields.
constexpr JsonField kChatFields[] = {{"model"},
                                     {"messages", true},
                                     {"max_tokens"},
                                     {"max_completion_tokens"},
                                     {"temperature"},
                                     {"stream"},
                                     {"tools"},
                                     {"tool_choice"},
                                     {"reasoning_effort"},
                                     {"response_format"},
                                     {"user"},
                                     {"zelphgw"},
                                     {"stop"},
                                     {"seed"},
                                     {"top_p"},
                                     {"presence_penalty"},
                                     {"frequency_penalty"},
                                     {"logit_bias"},
                                     {"logprobs"},
                                     {"top_logprobs"},
                                     {"parallel_tool_calls"},
                                     {"n"},
                                     {"stream_options"},
                                     {"safety_identifier", false, true}};
constexpr JsonRecordSpec kChatSpec{"ChatRequest", kChatFields};

// The members past the twelfth, which both readers read alike.
Result<void> read_extra_member(JsonReader& r, ChatRequest& q, size_t i) {
  SamplingOptions& o = q.sampling;
  switch (i) {
    case 12: return read_into(r, o.stop);
    case 13: return read_into(r, o.seed);
    case 14: return read_into(r, o.top_p);
    case 15: return read_into(r, o.presence_penalty);
    case 16: return read_into(r, o.frequency_penalty);
    case 17: return read_into(r, o.logit_bias);
    case 18: return read_into(r, o.logprobs);
    case 19: return read_into(r, o.top_logprobs);
    case 20: return read_into(r, o.parallel_tool_calls);
    case 21: return read_into(r, q.n);
    case 22: return read_into(r, q.stream_options);
    // Stands for index 23, the last entry of the table. A field appended there needs its own case,
    // or its value would be read into safety_identifier.
    default: return read_into(r, q.safety_identifier);
  }
}

}  // namespace

bool is_text_part_type(std::string_view type) {
  return type == "text" || type == "input_text" || type == "output_text";
}

namespace {

// A list of JSON values held unread, each element first past the guard.
Result<void> read_counted(JsonReader& r, std::vector<boost::json::value>& out, CountGuard& guard,
                          std::string_view name, size_t most) {
  // Starts from an empty list, so elements already in it are replaced and not added to.
  out.clear();
  return read_array(r, "a sequence", [&](size_t i) -> Result<void> {
    ZELPH_TRY(guard.element(r, i, name, most, name));
    return read_into(r, out.emplace_back());
  });
}

Result<ChatRequest> read_chat_request_counted(JsonReader& r, CountGuard& guard) {
  ChatRequest q;
  ZELPH_TRY(read_record(r, kChatSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, q.model);
      case 1: return read_counted(r, q.messages, guard, "messages", kMaxMessages);
      case 2: return read_into(r, q.max_tokens);
      case 3: return read_into(r, q.max_completion_tokens);
      case 4: return read_into(r, q.temperature);
      case 5: return read_into(r, q.stream);
      case 6: return read_counted(r, q.tools, guard, "tools", kMaxTools);
      case 7: return read_into(r, q.tool_choice);
      case 8: return read_into(r, q.reasoning_effort);
      case 9: return read_into(r, q.response_format);
      case 10: return read_into(r, q.user);
      case 11: return read_zelph_ext(r, q.zelphgw, guard);
      default: return read_extra_member(r, q, i);
    }
  }));
  return q;
}

// The body's checks, then `read` over the whole text; a read failure becomes
// the rejection with the reader's position, a list past its count the
// guard's refusal.
template <class T>
std::variant<T, BodyRejection> extract_body(const std::optional<std::string>& content_type, const CollectedBody& body,
                                            Result<T> (*read)(JsonReader&, CountGuard&)) {
  auto checked = check_json_body(content_type, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) return std::move(*rejection);
  JsonReader r(std::get<std::string_view>(checked), request_body_reader_options());
  CountGuard guard;
  auto q = read_whole(r, [&](JsonReader& rr) { return read(rr, guard); });
  // Asked before the read result, so that a list past its count is answered with the guard's own
  // rejection and not with a general read failure.
  if (guard.refused) return std::move(*guard.refused);
  if (!q.ok()) return json_read_rejection(r.failure());
  return std::move(q).value();
}

}  // namespace

// The guard ends with this call, so its refusal does not reach the caller, who gets the Result
// alone; extract_chat_request is the one that hands the refusal on.
Result<ChatRequest> read_chat_request(JsonReader& r) {
  CountGuard guard;
  return read_chat_request_counted(r, guard);
}

std::variant<ChatRequest, BodyRejection> extract_chat_request(const std::optional<std::string>& content_type,
                                                              const CollectedBody& body) {
  return extract_body<ChatRequest>(content_type, body, &read_chat_request_counted);
}

namespace {

// Calls `each(key)` for every member of the object at the cursor, the key
// on the path while its value is read; anything but an object is skipped
// and `not_object` is called. Either way the value is consumed.
template <typename Each>
Result<void> read_members(JsonReader& r, std::string& key, Each&& each, bool& is_object) {
  if (r.peek() != '{') {
    is_object = false;
    return r.skip_value(true);
  }
  is_object = true;
  ZELPH_TRY(r.begin_object());
  bool first = true;
  while (true) {
    ZELPH_TRY_ASSIGN(bool more, r.next_key(first));
    if (!more) break;
    // The callback gets a view of this buffer. A nested read_members call made from the callback
    // must therefore use another buffer, or it would overwrite the key still in use; hence the
    // separate inner_key of the callers.
    ZELPH_TRY(r.parse_string_into(key));
    ZELPH_TRY(r.member_colon());
    // The path entry is taken off only after the value was read. When the callback fails, the
    // early return passes over pop_path and the key stays on the path.
    r.push_key(key);
    ZELPH_TRY(each(std::string_view(key)));
    r.pop_path();
  }
  return r.end_object();
}

// The elements of the array at the cursor, each on the path; anything else
// is skipped and `is_array` set false.
template <typename Each>
Result<void> read_elements(JsonReader& r, Each&& each, bool& is_array) {
  if (r.peek() != '[') {
    is_array = false;
    return r.skip_value(true);
  }
  is_array = true;
  return read_array(r, "a sequence", [&](size_t) { return each(); });
}

// A string value into `out` (true), or the value skipped (false).
Result<bool> string_or_skip(JsonReader& r, std::string& out) {
  if (r.peek() != '"') {
    ZELPH_TRY(r.skip_value(true));
    return false;
  }
  ZELPH_TRY(r.parse_string_into(out));
  return true;
}

// Any value that is not a string, null included, clears what was there. When a key comes twice the
// later one counts: "a" followed by null leaves none.
Result<void> optional_string(JsonReader& r, std::optional<std::string>& out) {
  std::string s;
  ZELPH_TRY_ASSIGN(bool is_string, string_or_skip(r, s));
  if (is_string)
    out = std::move(s);
  else
    out.reset();
  return {};
}

// One "tool_calls" entry; none when it lacks a string id or function name.
Result<std::optional<ToolCall>> read_tool_call(JsonReader& r) {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;  // "{}" when absent or null
  std::string key;
  std::string inner_key;
  bool is_object = false;
  ZELPH_TRY(read_members(
      r, key,
      [&](std::string_view k) -> Result<void> {
        if (k == "id") return optional_string(r, id);
        if (k != "function") return r.skip_value(true);
        // Each "function" member starts afresh, so that a name and arguments from two different
        // ones are never mixed.
        name.reset();
        arguments.reset();
        bool function_object = false;
        return read_members(
            r, inner_key,
            [&](std::string_view fk) -> Result<void> {
              if (fk == "name") return optional_string(r, name);
              if (fk != "arguments") return r.skip_value(true);
              int c = r.peek();
              if (c == '"') {
                std::string text;
                ZELPH_TRY(r.parse_string_into(text));
                arguments = std::move(text);
                return {};
              }
              // Only null starts with n in JSON, so one character tells it apart; the arguments
              // then count as not given.
              if (c == 'n') {
                ZELPH_TRY_ASSIGN(bool is_null, r.take_null());
                (void)is_null;
                arguments.reset();
                return {};
              }
              ZELPH_TRY_ASSIGN(boost::json::value v, r.read_value());
              // Arguments sent as a JSON value and not as text are written out as text, so an
              // object {"a":1} ends up as the string {"a":1}, the form that ToolCall holds.
              arguments = write_json(v);
              return {};
            },
            function_object);
      },
      is_object));
  // An entry that is no object also ends here, with both unset. Only presence is tested: an empty
  // id or name still makes a call.
  if (!id || !name) return std::optional<ToolCall>();
  return std::optional<ToolCall>(ToolCall{std::move(*id), std::move(*name), arguments ? std::move(*arguments) : "{}"});
}

// A string is taken as it is, a list gives the texts of its parts, and anything else leaves the
// content empty. Parts "a", an image_url part without text, then "b" give a and b with one newline
// between them, and image_url as the unsupported type.
Result<void> read_content(JsonReader& r, std::string& content, std::optional<std::string>& unsupported) {
  content.clear();
  unsupported.reset();
  if (r.peek() == '"') return r.parse_string_into(content);
  bool first_text = true;
  bool is_array = false;
  std::string key;
  return read_elements(
      r,
      [&]() -> Result<void> {
        std::optional<std::string> text;
        std::optional<std::string> type;
        bool is_object = false;
        ZELPH_TRY(read_members(
            r, key,
            [&](std::string_view k) -> Result<void> {
              if (k == "text") return optional_string(r, text);
              if (k == "type") return optional_string(r, type);
              return r.skip_value(true);
            },
            is_object));
        // Only the first unsupported type is kept. A part without a type passes as text, and an
        // unsupported part that has a text still adds it to the content below.
        if (type && !is_text_part_type(*type) && !unsupported) unsupported = *type;
        if (!text) return {};
        // The flag, and not an empty content, decides about the newline, so an empty first text
        // followed by "b" gives a newline and then "b".
        if (!first_text) content.push_back('\n');
        content += *text;
        first_text = false;
        return {};
      },
      is_array);
}

// How many calls the "tool_calls" list at the cursor can hold at most: its
// objects long enough to carry an id and a function name. Counted ahead, as
// a skim, so that the calls go into one buffer: grown call by call, a list
// of 150,000 was copied on the way and faulted in over twice its size. The
// cursor is left where it was; a list the skim cannot read gets no room
// (its read fails there, with its own message).
size_t tool_call_room(JsonReader& r) {
  // {"id":"","function":{"name":""}}
  constexpr size_t kShortestCall = 32;
  if (r.peek() != '[') return 0;
  const JsonReader::Mark start = r.mark();
  size_t room = 0;
  const bool read = read_array(r, "a sequence", [&](size_t) -> Result<void> {
                      const bool object = r.peek() == '{';
                      const size_t from = r.mark().pos;
                      ZELPH_TRY(r.skip_value());
                      // An object below 32 bytes, such as {}, cannot yield a call and gets no
                      // room. A longer one counts even when it later proves to lack an id or name,
                      // which costs spare room but no correctness.
                      if (object && r.mark().pos - from >= kShortestCall) ++room;
                      return {};
                    }).ok();
  r.reset_to(start);
  return read ? room : 0;
}

// A message that is no object leaves the fields as they were passed in and is no error here;
// is_object is not looked at.
Result<void> read_message_fields(JsonReader& r, ChatMessageFields& m) {
  std::string key;
  bool is_object = false;
  return read_members(
      r, key,
      [&](std::string_view k) -> Result<void> {
        if (k == "role") {
          m.role.clear();
          ZELPH_TRY_ASSIGN(bool is_string, string_or_skip(r, m.role));
          // A role that is no string, such as null or a number, becomes the empty string.
          if (!is_string) m.role.clear();
          return {};
        }
        if (k == "content") return read_content(r, m.content, m.unsupported_part);
        if (k == "tool_call_id") return optional_string(r, m.tool_call_id);
        if (k != "tool_calls") return r.skip_value(true);
        m.tool_calls.clear();
        // Must come before read_elements, while the cursor still stands at the list: the skim goes
        // over it once and then returns to its start for the real read.
        m.tool_calls.reserve(tool_call_room(r));
        bool is_array = false;
        return read_elements(
            r,
            [&]() -> Result<void> {
              ZELPH_TRY_ASSIGN(std::optional<ToolCall> call, read_tool_call(r));
              // Entries without a string id or function name are dropped without an error, so
              // positions in tool_calls can differ from those in the body.
              if (call) m.tool_calls.push_back(std::move(*call));
              return {};
            },
            is_array);
      },
      is_object);
}

// The name, description and parameters of a tool or of its function object.
struct ToolParts {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<boost::json::value> parameters;  // when an object
  std::optional<bool> strict;                    // when a boolean

  // Tells whether the key is one of the four known here. On true the value has been consumed; on
  // false the cursor still stands at it and the caller must skip it, or the next read would start
  // in the wrong place.
  Result<bool> read_member(JsonReader& r, std::string_view k) {
    if (k == "strict") {
      // The first character picks out true and false. Anything else, such as null or the string
      // "true", is skipped and clears a value given earlier.
      const int c = r.peek();
      if (c == 't' || c == 'f') {
        bool b = false;
        ZELPH_TRY(read_into(r, b));
        strict = b;
      } else {
        ZELPH_TRY(r.skip_value(true));
        strict.reset();
      }
      return true;
    }
    if (k == "name") {
      ZELPH_TRY(optional_string(r, name));
      return true;
    }
    if (k == "description") {
      ZELPH_TRY(optional_string(r, description));
      return true;
    }
    if (k != "parameters") return false;
    // Only an object is kept as a schema; for any other value the parameters count as not given,
    // and the tool later gets the default.
    if (r.peek() == '{') {
      ZELPH_TRY_ASSIGN(boost::json::value v, r.read_value());
      parameters = std::move(v);
    } else {
      ZELPH_TRY(r.skip_value(true));
      parameters.reset();
    }
    return true;
  }
};

// The schema of an object without declared properties, for a tool that came without a parameters
// object.
boost::json::value default_tool_parameters() {
  boost::json::object o;
  o["type"] = "object";
  o["properties"] = boost::json::object();
  return o;
}

// Accepts a tool with its members inside a "function" object or directly on the tool. Both places
// are collected while reading, because "type" may come after the other members; which one counts
// is decided only at the end.
Result<ChatToolFields> read_tool_fields(JsonReader& r) {
  ToolParts own;
  std::optional<ToolParts> function;  // present: the tool has a "function" member
  bool function_is_object = false;
  bool type_is_function = false;
  std::string key;
  std::string inner_key;
  bool is_object = false;
  ZELPH_TRY(read_members(
      r, key,
      [&](std::string_view k) -> Result<void> {
        if (k == "type") {
          std::string type;
          ZELPH_TRY_ASSIGN(bool is_string, string_or_skip(r, type));
          type_is_function = is_string && type == "function";
          return {};
        }
        if (k == "function") {
          // A repeated "function" member begins with empty parts, so nothing from the earlier one
          // is left.
          function.emplace();
          return read_members(
              r, inner_key,
              [&](std::string_view fk) -> Result<void> {
                ZELPH_TRY_ASSIGN(bool used, function->read_member(r, fk));
                if (!used) return r.skip_value(true);
                return {};
              },
              function_is_object);
        }
        ZELPH_TRY_ASSIGN(bool used, own.read_member(r, k));
        if (!used) return r.skip_value(true);
        return {};
      },
      is_object));
  if (!is_object) return ChatToolFields();
  ToolParts* parts = &own;
  // Either sign of the nested form rules out the tool's own members:
  // {"type":"function","name":"f"} gives empty fields, although it has a name, while {"name":"f"}
  // alone is read as a tool f.
  if (type_is_function || function) {
    if (!function || !function_is_object) return ChatToolFields();
    parts = &*function;
  }
  // A tool needs a name that is not empty; description, parameters and strict may all be absent.
  if (!parts->name || parts->name->empty()) return ChatToolFields();
  ToolSpec spec;
  spec.name = std::move(*parts->name);
  if (parts->description) spec.description = std::move(*parts->description);
  spec.parameters = parts->parameters ? std::move(*parts->parameters) : default_tool_parameters();
  spec.strict = parts->strict;
  return ChatToolFields(std::move(spec));
}

}  // namespace

namespace {

// Messages and tools go to the lists of the ChatBody; those of the inner request are not filled
// here. The remaining members are read into the request just as in read_chat_request_counted, so a
// change to one switch belongs in the other too.
Result<ChatBody> read_chat_body_counted(JsonReader& r, CountGuard& guard) {
  ChatBody body;
  ChatRequest& q = body.request;
  ZELPH_TRY(read_record(r, kChatSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, q.model);
      case 1:
        body.messages.clear();
        return read_array(r, "a sequence", [&](size_t at) -> Result<void> {
          ZELPH_TRY(guard.element(r, at, "messages", kMaxMessages, "messages"));
          // The slot is added before the message is read, so each element of the list has its own
          // place, even one that is no object, and positions match those in the body.
          ZELPH_TRY(read_message_fields(r, body.messages.emplace_back()));
          return {};
        });
      case 2: return read_into(r, q.max_tokens);
      case 3: return read_into(r, q.max_completion_tokens);
      case 4: return read_into(r, q.temperature);
      case 5: return read_into(r, q.stream);
      case 6:
        body.tools.clear();
        return read_array(r, "a sequence", [&](size_t at) -> Result<void> {
          ZELPH_TRY(guard.element(r, at, "tools", kMaxTools, "tools"));
          ZELPH_TRY_ASSIGN(ChatToolFields tool, read_tool_fields(r));
          // A tool that could not be used is added too, with empty fields, which keeps the
          // positions equal to those in the body.
          body.tools.push_back(std::move(tool));
          return {};
        });
      case 7: return read_into(r, q.tool_choice);
      case 8: return read_into(r, q.reasoning_effort);
      case 9: return read_into(r, q.response_format);
      case 10: return read_into(r, q.user);
      case 11: return read_zelph_ext(r, q.zelphgw, guard);
      default: return read_extra_member(r, q, i);
    }
  }));
  return body;
}

}  // namespace

// As with read_chat_request, a list past its count shows only in the Result, since the guard is
// local.
Result<ChatBody> read_chat_body(JsonReader& r) {
  CountGuard guard;
  return read_chat_body_counted(r, guard);
}

std::variant<ChatBody, BodyRejection> extract_chat_body(const std::optional<std::string>& content_type,
                                                        const CollectedBody& body) {
  // Shares its checks and rejections with extract_chat_request; only the reader passed in differs.
  return extract_body<ChatBody>(content_type, body, &read_chat_body_counted);
}

}  // namespace zelph
