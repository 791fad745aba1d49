#include "server/explain_route.hpp"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "api/chat_request.hpp"
#include "api/explanation_json.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "server/chat_conversion.hpp"
#include "server/errors.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace asio = boost::asio;

asio::awaitable<HttpResponse> explain_route(std::shared_ptr<Router> router, HttpRequest& request) {
  std::optional<std::string> content_type;
  if (std::optional<std::string_view> ct = request.header("content-type")) content_type.emplace(*ct);
  const CollectedBody collected = co_await request.body();
  // The body's parse and conversion and the analysis of its texts, as one
  // step placed by what the body holds. The body is read straight into the
  // fields the conversion takes, as a chat request's is: held first as JSON
  // values, a message of many tool calls cost several times its bytes.
  auto explain = [&]() -> HttpResponse {
    std::variant<ChatBody, BodyRejection> extracted = extract_chat_body(content_type, collected);
    if (auto* rejected = std::get_if<BodyRejection>(&extracted)) {
      return body_rejection_response(std::move(*rejected));
    }
    std::variant<RouteRequest, HttpResponse> converted =
        chat_to_route_request(std::move(std::get<ChatBody>(extracted)), request.headers);
    if (auto* refused = std::get_if<HttpResponse>(&converted)) return std::move(*refused);
    const RouteExplanation explanation = analyze_request(*router, std::get<RouteRequest>(converted));
    return json_text_response(write_json(to_json(explanation)));
  };
  co_return co_await read_collected_body(collected, explain, true);
}

}  // namespace zelph
