/*
 * Carries one request through parsing, conversion and the budget check, then down one of two
 * roads. The whole road waits for a finished RouteResult; the stream road passes on a live
 * provider stream. A clarifying question takes the whole road but is replayed through
 * canned_stream, so both streamed outcomes end in responses_stream_prologue and share one encoder.
 * The echoed settings and the response id are fixed before routing and moved into whichever answer
 * is built.
 */
#include "server/responses_handler.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/explanation_json.hpp"
#include "api/responses_request.hpp"
#include "execution/route.hpp"
#include "execution/stream_layers.hpp"
#include "execution/stream_route.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "server/answer_text.hpp"
#include "server/budgets.hpp"
#include "server/chat_completions.hpp"
#include "server/errors.hpp"
#include "server/front_layer.hpp"
#include "server/responses_conversion.hpp"
#include "server/responses_output.hpp"
#include "server/responses_stream.hpp"
#include "util/async.hpp"
#include "util/ids.hpp"
#include "util/json_write.hpp"

namespace zelph {

namespace json = boost::json;
namespace asio = boost::asio;

namespace {

// Whole seconds since the epoch on the Router's wall clock; 0 before 1970.
// The function keeps the Router alive as long as a stream needs the clock.
WallSeconds wall_seconds(std::shared_ptr<Router> router) {
  return [router = std::move(router)]() -> uint64_t {
    const int64_t ms = router->health().clock().wall_ms();
    // Division drops the fraction: 1999 ms gives 1. The sign is tested first because a negative
    // value cast to uint64_t would become a huge time.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
  };
}

// The extension of a clarifying question sent as events. Its "model" is `served_by`, while the
// response's own "model" comes from `result.model`.
json::object clarifying_extension(const RouteResult& result) {
  json::object ext;
  ext["model"] = result.served_by;
  ext["decision"] = to_json(result.decision);
  ext["attempts"] = attempts_to_json(result.attempts);
  ext["clarification"] = result.clarification;
  return ext;
}

}  // namespace

// `request` is held by reference and read again after the body has arrived, so it must outlive the
// coroutine.
asio::awaitable<HttpResponse> create_response(std::shared_ptr<Router> router, HttpRequest& request) {
  std::optional<std::string> content_type;
  if (std::optional<std::string_view> ct = request.header("content-type")) content_type.emplace(*ct);
  const CollectedBody collected = co_await request.body();
  // The body read into a request (its parse and conversion) and what the
  // answer echoes of it.
  struct Read {
    std::variant<RouteRequest, HttpResponse> converted;
    std::optional<ResponsesEcho> echo;
  };
  // Borrows the locals by reference, which holds because the coroutine frame keeps them until the
  // co_await below has finished.
  auto read = [&]() -> Read {
    std::variant<ResponsesRequest, BodyRejection> extracted = extract_responses_request(content_type, collected);
    if (auto* rejected = std::get_if<BodyRejection>(&extracted)) {
      return Read{body_rejection_response(std::move(*rejected)), std::nullopt};
    }
    ResponsesEcho echoed = responses_echo(std::get<ResponsesRequest>(extracted));
    return Read{responses_to_route_request(std::move(std::get<ResponsesRequest>(extracted)), request.headers),
                std::move(echoed)};
  };
  Read body = co_await read_collected_body(collected, read);
  if (auto* refused = std::get_if<HttpResponse>(&body.converted)) co_return std::move(*refused);
  // The echo is present here: only a rejected body leaves it empty, and that case carries an
  // HttpResponse and has just returned.
  ResponsesEcho echo = std::move(*body.echo);
  RouteRequest route = std::move(std::get<RouteRequest>(body.converted));
  route.client_key = presented_key_digest(request);
  route.client_identity = presented_key_identity(request);

  std::string id = prefixed_id("resp_");

  // The check needs `route.user`, which conversion yields, so a refused body never reaches the
  // budget.
  if (std::optional<BudgetRejection> rejection = check_user_budget(*router, route.user)) {
    co_return rate_limit_response(std::move(*rejection));
  }

  // Unlike chat, a clarifying question of a streamed request is routed on
  // the complete road and fails as a complete route does.
  std::optional<RouteExplanation> analysed;
  // With tools present `analysed` stays empty, and the request goes to route_stream without an
  // analysis.
  if (route.stream && route.tools.empty()) analysed = analyze_request(*router, route);
  if (!route.stream || (analysed && analysed->clarify)) {
    // Kept aside because `route` is moved into the call on the next line.
    const bool streamed = route.stream;
    Result<RouteResult> result = co_await route_request(router, std::move(route));
    if (!result.ok()) co_return route_failure_response(RouteFailureRoad::Complete, result.error());
    if (!streamed) {
      // The trailing call reads the clock now, once, after routing has ended; the writer then
      // holds a plain number.
      auto write = [id, created = wall_seconds(router)(), echo = std::move(echo)](const RouteResult& r) {
        return responses_body_text(id, created, r, echo);
      };
      std::string text = co_await complete_answer_text(std::move(result).value(), write);
      co_return json_text_response(std::move(text));
    }
    RouteResult finished = std::move(result).value();
    // The extension and the model are taken while `finished` is still whole, before its answer is
    // moved out.
    json::object ext = clarifying_extension(finished);
    std::string model = responses_model(finished.model);
    // Its text, then its token counts. The text is moved or shared: a copy
    // of a large one would hold the shard.
    RouteResult text_only;
    text_only.answer = std::move(finished.answer);
    text_only.usage = finished.usage;
    std::unique_ptr<ProviderStream> events = canned_stream(std::move(text_only));
    co_return responses_stream_prologue(std::move(id), std::move(model), std::move(echo), std::move(ext),
                                        std::move(events), wall_seconds(router));
  }

  Result<StreamedRoute> streamed = co_await route_stream(router, std::move(route), std::move(analysed));
  if (!streamed.ok()) co_return route_failure_response(RouteFailureRoad::Stream, streamed.error());
  StreamedRoute& live = streamed.value();
  co_return responses_stream_prologue(std::move(id), responses_model(live.model), std::move(echo),
                                      stream_extension(live),
                                      std::move(live.events), wall_seconds(router));
}

}  // namespace zelph
