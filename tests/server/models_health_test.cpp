// The model list and the health answer.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "router/router.hpp"
#include "server/models_health.hpp"
#include "server/server_fixture.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;

// Checks the exact JSON that the model list and health handlers return for small configurations.
// Each test builds a router from YAML model lines, runs a handler coroutine on the fixture's io
// context and compares the whole body, so key order and number format count too. The provider map
// is empty, as neither handler has to call a model.
class ModelsHealthTest : public test::ServerFixture {
 protected:
  std::shared_ptr<Router> with_models(const std::string& models) {
    auto c = parse_config("providers:\n  p1: {kind: openai}\n  p2: {kind: openai}\nmodels:\n" + models);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{}, ioc.get_executor());
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // Runs the coroutine to its end before returning, so a test can compare the body at once; status
  // and content type are checked here for both handlers.
  std::string get(asio::awaitable<HttpResponse> handler) {
    HttpResponse r = test::run(ioc, std::move(handler));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    return r.body;
  }
  HttpRequest req;
};

TEST_F(ModelsHealthTest, ListsRouterEntriesThenEveryConfiguredModel) {
  // Model b is an embedding model and not routable, yet it is listed; leaving out its tags gives
  // an empty array, not a missing key.
  auto router = with_models(
      "  - {name: a, provider: p1, model: ua, tier: fast, context_window: 8000, tags: [x, y]}\n"
      "  - {name: b, provider: p2, model: ub, tier: reasoning, kind: embedding, context_window: 512, routable: false}\n");
  // Every entry carries the gateway's start as a number of whole seconds.
  const std::string created = R"("created":)" + std::to_string(router->started_ms() / 1000) + ",";
  // The bound tells milliseconds from seconds: 1,600,000,000,000 ms is 1,600,000,000 s, while a
  // start time kept in seconds would be a thousand times smaller and fail.
  EXPECT_GT(router->started_ms(), 1'600'000'000'000);
  EXPECT_EQ(get(list_models(router, req)),
            R"({"object":"list","data":[)"
            R"({"id":"auto","object":"model",)" + created + R"("owned_by":"zelphgw"},)"
            R"({"id":"auto/fast","object":"model",)" + created + R"("owned_by":"zelphgw"},)"
            R"({"id":"auto/balanced","object":"model",)" + created + R"("owned_by":"zelphgw"},)"
            R"({"id":"auto/reasoning","object":"model",)" + created + R"("owned_by":"zelphgw"},)"
            R"({"id":"a","object":"model",)" + created + R"("owned_by":"p1","tier":"fast","tags":["x","y"],"context_window":8000},)"
            R"({"id":"b","object":"model",)" + created + R"("owned_by":"p2","tier":"reasoning","tags":[],"context_window":512}]})");
}

TEST_F(ModelsHealthTest, HealthCounts) {
  // The embedding model is routable by default; the chat model is not.
  auto router = with_models(
      "  - {name: e, provider: p1, model: ue, tier: fast, kind: embedding, context_window: 512}\n"
      "  - {name: c, provider: p1, model: uc, tier: fast, context_window: 512, routable: false}\n");
  EXPECT_EQ(get(health(router, req)), R"({"status":"ok","routable_models":1,"models_tracked":0})");

  // Models with max_concurrency and models with recorded calls are tracked.
  auto tracked = with_models(
      "  - {name: a, provider: p1, model: ua, tier: fast, context_window: 512, max_concurrency: 2}\n"
      "  - {name: b, provider: p1, model: ub, tier: fast, context_window: 512}\n"
      "  - {name: c, provider: p1, model: uc, tier: fast, context_window: 512}\n");
  tracked->record_call("b", AttemptOutcome::Ok, 10, 0.0, false);
  // Model a counts for its max_concurrency and b for its recorded call; c has neither, so two of
  // three are tracked.
  EXPECT_EQ(get(health(tracked, req)), R"({"status":"ok","routable_models":3,"models_tracked":2})");
}

}  // namespace
}  // namespace zelph
