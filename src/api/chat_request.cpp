#include "api/chat_request.hpp"

#include "util/json_record.hpp"

namespace zelph {

namespace {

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
                                     {"zelphgw"}};
constexpr JsonRecordSpec kChatSpec{"ChatRequest", kChatFields};

}  // namespace

Result<ChatRequest> read_chat_request(JsonReader& r) {
  ChatRequest q;
  ZELPH_TRY(read_record(r, kChatSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, q.model);
      case 1: return read_into(r, q.messages);
      case 2: return read_into(r, q.max_tokens);
      case 3: return read_into(r, q.max_completion_tokens);
      case 4: return read_into(r, q.temperature);
      case 5: return read_into(r, q.stream);
      case 6: return read_into(r, q.tools);
      case 7: return read_into(r, q.tool_choice);
      case 8: return read_into(r, q.reasoning_effort);
      case 9: return read_into(r, q.response_format);
      case 10: return read_into(r, q.user);
      default: return read_into(r, q.zelphgw);
    }
  }));
  return q;
}

std::variant<ChatRequest, BodyRejection> extract_chat_request(const std::optional<std::string>& content_type,
                                                              const CollectedBody& body) {
  auto checked = check_json_body(content_type, body);
  if (auto* rejection = std::get_if<BodyRejection>(&checked)) return std::move(*rejection);
  JsonReader r(std::get<std::string_view>(checked), request_body_reader_options());
  auto q = read_whole(r, read_chat_request);
  if (!q.ok()) return json_read_rejection(r.failure());
  return std::move(q).value();
}

}  // namespace zelph
