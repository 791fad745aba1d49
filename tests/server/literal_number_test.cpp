// A number of the question that feeds no argument stays literal in the
// learned route's shape: the route is learned from a served turn and serves
// the same question about another city, never one of another number.
#include <gtest/gtest.h>

#include <string>

#include "server/admin_fixture.hpp"
#include "util/log.hpp"

namespace zelph::test {
namespace {

// Drives the gateway's chat endpoint against a scripted upstream to show which parts of a question
// become a slot in a learned route. One tool-call turn about Paris, with its tool result sent
// back, teaches a single route; the same question about Rome is then answered from it without the
// upstream, and a changed number goes upstream again. The steps share one router and one upstream
// request counter, so their order matters.
class LiteralNumberTest : public AdminEndpointsTest {};

// The arguments go in as a JSON string, not an object, as chat completions carry them, so the city
// has to be read out of that text.
std::string hotels_call_answer(const std::string& arguments) {
  json::array calls{json::object{{"id", "call_hotels"},
                                 {"type", "function"},
                                 {"function", json::object{{"name", "hotels"}, {"arguments", arguments}}}}};
  json::object message{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", calls}};
  json::object choice{{"index", 0}, {"message", message}, {"finish_reason", "tool_calls"}};
  return json::serialize(json::object{{"id", "chatcmpl-hotels"},
                                      {"object", "chat.completion"},
                                      {"model", "m1"},
                                      {"choices", json::array{choice}},
                                      {"usage", json::object{{"prompt_tokens", 10}, {"completion_tokens", 5}}}});
}

TEST_F(LiteralNumberTest, ANumberThatFeedsNoArgumentIsLearnedLiteralAndServedForAnotherCity) {
  // One observation is enough here, so a single finished turn teaches the route.
  routing_lines_ = "  learned_routes: {enabled: true, min_observations: 1}\n";
  start();
  const json::array tools{json::object{
      {"type", "function"},
      {"function", json::object{{"name", "hotels"}, {"parameters", json::object{{"type", "object"}}}}}}};
  // With an empty second argument this is a fresh question; otherwise the earlier assistant call
  // and its tool result follow the same user message and finish the turn.
  auto body = [&](const std::string& question, const json::array& more) {
    json::array messages{json::object{{"role", "user"}, {"content", question}}};
    for (const json::value& m : more) messages.push_back(m);
    return json::serialize(json::object{{"messages", messages}, {"tools", tools}});
  };

  log::ScopedCapture cap("info");
  fake_.push(test::CannedResponse::json(200, hotels_call_answer(R"({"city":"Paris"})")));
  json::value asked = ok_json(post("/v1/chat/completions", body("show the top 5 hotels in Paris", {})));
  const json::value& call = asked.at("choices").at(0).at("message").at("tool_calls").at(0);
  json::array follow_up{json::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", json::array{call}}},
                        json::object{{"role", "tool"}, {"tool_call_id", call.at("id")}, {"content", "[]"}}};
  ok_json(post("/v1/chat/completions", body("show the top 5 hotels in Paris", follow_up)));
  EXPECT_TRUE(cap.sink().find("not learnable").empty());
  ASSERT_EQ(router_->route_memory.len(), 1u);
  // Paris equals the city argument and becomes the text slot; 5 equals no argument and stays as
  // written.
  EXPECT_EQ(router_->route_memory.snapshot_routes()[0].shape, "show the top 5 hotels in <text>");

  // The same question about Rome: the route's call, filled with Rome, and
  // no upstream call.
  const size_t upstream = fake_.request_count();
  json::value served = ok_json(post("/v1/chat/completions", body("show the top 5 hotels in Rome", {})));
  EXPECT_EQ(fake_.request_count(), upstream);
  const json::value& served_call = served.at("choices").at(0).at("message").at("tool_calls").at(0);
  EXPECT_EQ(std::string(served_call.at("function").at("name").as_string()), "hotels");
  EXPECT_EQ(std::string(served_call.at("function").at("arguments").as_string()), R"({"city":"Rome"})");

  // Another number is another question: the model answers it.
  fake_.push(test::CannedResponse::json(200, hotels_call_answer(R"({"city":"Rome"})")));
  ok_json(post("/v1/chat/completions", body("show the top 7 hotels in Rome", {})));
  // The learned shape holds a 5, so 7 does not match it and the count rises by exactly one.
  EXPECT_EQ(fake_.request_count(), upstream + 1);
}

}  // namespace
}  // namespace zelph::test
