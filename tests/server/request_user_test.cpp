// The user a request names, through the whole gateway: answers and budgets
// are kept per user, so a user past the bound is refused rather than read
// as no user (which every such user would then share).
#include <gtest/gtest.h>

#include <string>

#include "server/admin_fixture.hpp"

namespace zelph::test {
namespace {

class RequestUserTest : public AdminEndpointsTest {};

// Two different users of 257 bytes each are refused on both roads, named by
// the body, the header or the extension; the model is never called. A long
// value that loses to a short one is not judged.
TEST_F(RequestUserTest, AUserPastTheBoundIsRefusedOnlyWhereItWins) {
  start("cache: {enabled: true}\n");
  const std::string jane(257, 'j');
  const std::string john = std::string(256, 'j') + "n";
  const std::string question = R"("What is the capital of Peru?")";
  struct Road {
    const char* target;
    std::string body;  // the question, then the rest of the body
  };
  const Road roads[] = {
      {"/v1/chat/completions", R"({"messages":[{"role":"user","content":)" + question + "}]"},
      {"/v1/responses", R"({"input":)" + question},
  };
  struct Way {
    const char* name;
    std::string rest;  // added to the body
    Headers headers;
  };
  auto ways_for = [&](const std::string& user) {
    return std::vector<Way>{
        {"body", R"(,"user":")" + user + R"("})", kJson},
        {"header", "}", {{"content-type", "application/json"}, {"x-zelph-user", user}}},
        {"extension", R"(,"user":"short","zelphgw":{"user":")" + user + R"("}})", kJson},
    };
  };
  for (const Road& road : roads) {
    for (const std::string& user : {jane, john}) {
      for (const Way& way : ways_for(user)) {
        HttpReply r = post(road.target, road.body + way.rest, way.headers);
        EXPECT_EQ(r.status, 400u) << road.target << " " << way.name << ": " << r.body;
        EXPECT_EQ(r.body, error_body(400, "invalid_request_error", "user too long (max 256 bytes)", "user"))
            << road.target << " " << way.name;
      }
    }
  }
  EXPECT_EQ(fake_.request_count(), 0u);

  // The long value loses to a short one: served.
  for (const Road& road : roads) {
    HttpReply r = post(road.target, road.body + R"(,"user":")" + jane + R"(","zelphgw":{"user":"jane"}})");
    EXPECT_EQ(r.status, 200u) << road.target << ": " << r.body;
    r = post(road.target, road.body + R"(,"user":")" + john + R"("})",
             {{"content-type", "application/json"}, {"x-zelph-user", "john"}});
    EXPECT_EQ(r.status, 200u) << road.target << ": " << r.body;
  }
  EXPECT_GE(fake_.request_count(), 1u);
}

}  // namespace
}  // namespace zelph::test
