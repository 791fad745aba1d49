/*
 * Turns a collected HTTP body into a ResponsesRequest or a rejection. extract_responses_request
 * checks the content type and the body, then runs the field-by-field read over the text. One
 * CountGuard is passed by reference through the input, the tools and the zelphgw extension; a list
 * over its limit stops the read and leaves its refusal there. That refusal takes precedence over
 * the reader's own failure.
 */
#include "api/responses_request.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/chat_request.hpp"
#include "util/json_record.hpp"

namespace zelph {

namespace {

// An entry's position is the index that the switch in read_responses_counted receives: "tools" is
// entry 3 and is read by case 3. Adding or moving an entry means renumbering the cases; one added
// at the end without its own case would fall to the default and be read into safety_identifier.
constexpr JsonField kResponsesFields[] = {{"model"},  {"input", true},       {"instructions"},
                                          {"tools"},  {"tool_choice"},       {"max_output_tokens"},
                                          {"temperature"}, {"stream"},       {"previous_response_id"},
                                          {"reasoning"},   {"text"},         {"user"},
                                          {"zelphgw"},     {"top_p"},        {"top_logprobs"},
                                          {"parallel_tool_calls"}, {"metadata", false, true},
                                          {"safety_identifier", false, true}};
constexpr JsonRecordSpec kResponsesSpec{"ResponsesRequest", kResponsesFields};

// An item that is not an object, or whose type is absent or not a string, counts as no call.
bool is_function_call(const boost::json::value& item) {
  const boost::json::object* o = item.if_object();
  const boost::json::value* type = o ? o->if_contains("type") : nullptr;
  return type != nullptr && *type == "function_call";
}

// The input, its items counted as the messages they become: one each, but a
// call right after a call joins that call's message. The array is read as
// one value would be (no position of an item in a failure's path).
Result<void> read_input(JsonReader& r, boost::json::value& out, CountGuard& guard) {
  if (r.peek() != '[') return read_into(r, out);  // null stays a null value
  ZELPH_TRY(r.begin_array());
  boost::json::array items;
  size_t messages = 0;
  bool after_call = false;
  bool first = true;
  while (true) {
    ZELPH_TRY_ASSIGN(bool more, r.next_element(first));
    if (!more) break;
    boost::json::value& item = items.emplace_back(nullptr);
    ZELPH_TRY(read_into(r, item));
    const bool call = is_function_call(item);
    // Message, call, call, output, call counts as 1, 2, 2, 3, 4. The item has to be read before
    // the guard is asked, since its kind decides whether it starts a message. A joining call skips
    // the guard, so a run of calls may continue when the count is already at the limit.
    if (!call || !after_call) {
      ZELPH_TRY(guard.element(r, messages, "messages", kMaxMessages, "messages"));
      ++messages;
    }
    // Updated for joined calls too, so a run of three calls still makes one message.
    after_call = call;
  }
  ZELPH_TRY(r.end_array());
  out = std::move(items);
  return {};
}

Result<ResponsesRequest> read_responses_counted(JsonReader& r, CountGuard& guard) {
  ResponsesRequest q;
  ZELPH_TRY(read_record(r, kResponsesSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, q.model);
      case 1: return read_input(r, q.input, guard);
      case 2: return read_into(r, q.instructions);
      case 3:
        q.tools.clear();
        return read_array(r, "a sequence", [&](size_t at) -> Result<void> {
          // Asked before the element is added, so the list does not grow past kMaxTools and the
          // tool over the limit is not read.
          ZELPH_TRY(guard.element(r, at, "tools", kMaxTools, "tools"));
          return read_into(r, q.tools.emplace_back());
        });
      case 4: return read_into(r, q.tool_choice);
      case 5: return read_into(r, q.max_output_tokens);
      case 6: return read_into(r, q.temperature);
      case 7: return read_into(r, q.stream);
      case 8: return read_into(r, q.previous_response_id);
      case 9: return read_into(r, q.reasoning);
      case 10: return read_into(r, q.text);
      case 11: return read_into(r, q.user);
      case 12: return read_zelph_ext(r, q.zelphgw, guard);
      case 13: return read_into(r, q.top_p);
      case 14: return read_into(r, q.top_logprobs);
      case 15: return read_into(r, q.parallel_tool_calls);
      case 16: return read_into(r, q.metadata);
      default: return read_into(r, q.safety_identifier);
    }
  }));
  return q;
}

}  // namespace

// The guard is local here, so a list over its limit reaches the caller only as the reader's error,
// without the recorded rejection.
Result<ResponsesRequest> read_responses_request(JsonReader& r) {
  CountGuard guard;
  return read_responses_counted(r, guard);
}

std::variant<ResponsesRequest, BodyRejection> extract_responses_request(
    const std::optional<std::string>& content_type, const CollectedBody& body) {
  auto checked = check_json_body(content_type, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) return std::move(*rejection);
  // The reader works on a view of the text held in body, so body must stay unchanged until the
  // read is done.
  JsonReader r(std::get<std::string_view>(checked), request_body_reader_options());
  CountGuard guard;
  auto q = read_whole(r, [&](JsonReader& rr) { return read_responses_counted(rr, guard); });
  // Must be tested before q: a count refusal also fails the read, and json_read_rejection would
  // then answer in place of the recorded 400 and lose its final mark.
  if (guard.refused) return std::move(*guard.refused);
  if (!q.ok()) return json_read_rejection(r.failure());
  return std::move(q).value();
}

}  // namespace zelph
