#include "api/responses_request.hpp"

#include "util/json_record.hpp"

namespace zelph {

namespace {

constexpr JsonField kResponsesFields[] = {{"model"},  {"input", true},       {"instructions"},
                                          {"tools"},  {"tool_choice"},       {"max_output_tokens"},
                                          {"temperature"}, {"stream"},       {"previous_response_id"},
                                          {"reasoning"},   {"text"},         {"user"},
                                          {"zelphgw"},     {"top_p"},        {"top_logprobs"},
                                          {"parallel_tool_calls"}, {"metadata", false, true},
                                          {"safety_identifier", false, true}};
constexpr JsonRecordSpec kResponsesSpec{"ResponsesRequest", kResponsesFields};

}  // namespace

Result<ResponsesRequest> read_responses_request(JsonReader& r) {
  ResponsesRequest q;
  ZELPH_TRY(read_record(r, kResponsesSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, q.model);
      case 1: return read_into(r, q.input);  // null stays a null value
      case 2: return read_into(r, q.instructions);
      case 3: return read_into(r, q.tools);
      case 4: return read_into(r, q.tool_choice);
      case 5: return read_into(r, q.max_output_tokens);
      case 6: return read_into(r, q.temperature);
      case 7: return read_into(r, q.stream);
      case 8: return read_into(r, q.previous_response_id);
      case 9: return read_into(r, q.reasoning);
      case 10: return read_into(r, q.text);
      case 11: return read_into(r, q.user);
      case 12: return read_into(r, q.zelphgw);
      case 13: return read_into(r, q.top_p);
      case 14: return read_into(r, q.top_logprobs);
      case 15: return read_into(r, q.parallel_tool_calls);
      case 16: return read_into(r, q.metadata);
      default: return read_into(r, q.safety_identifier);
    }
  }));
  return q;
}

std::variant<ResponsesRequest, BodyRejection> extract_responses_request(
    const std::optional<std::string>& content_type, const CollectedBody& body) {
  auto checked = check_json_body(content_type, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) return std::move(*rejection);
  JsonReader r(std::get<std::string_view>(checked), request_body_reader_options());
  auto q = read_whole(r, read_responses_request);
  if (!q.ok()) return json_read_rejection(r.failure());
  return std::move(q).value();
}

}  // namespace zelph
