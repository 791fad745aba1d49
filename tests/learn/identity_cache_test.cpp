// The identity cache: what it answers is turn_identity's answer, for the
// same texts of the same client only, and it holds no more than its bytes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "api/route_request.hpp"
#include "learn/identity_cache.hpp"
#include "learn/template_agreement.hpp"

namespace zelph {
namespace {

constexpr IdentityKey kKey{0x1111222233334444ULL, 0x5555666677778888ULL};

RouteRequest request_with(std::vector<std::string> systems, std::vector<std::pair<std::string, std::string>> tools = {},
                          std::optional<std::string> user = std::nullopt,
                          std::optional<Digest128> client = std::nullopt) {
  RouteRequest r;
  for (std::string& s : systems) r.messages.push_back(ChatMessage{"system", std::move(s), {}, std::nullopt});
  r.messages.push_back(ChatMessage::user("What is the weather in Paris?"));
  for (auto& [name, description] : tools) {
    r.tools.push_back(ToolSpec{std::move(name), std::move(description), boost::json::value()});
  }
  r.user = std::move(user);
  r.client_identity = client;
  return r;
}

// Requests that differ from the first in one thing each, and one that is
// the same texts with a clock moved on (another text to the cache, the
// same identity to the digest).
TEST(IdentityCache, AnswersWhatTheDigestAnswersForTheSameTextsOnly) {
  const std::string prose(50'000, 'x');
  const std::vector<std::pair<const char*, RouteRequest>> cases = {
      {"a system text", request_with({"You assist Alice Smith. " + prose})},
      {"another name", request_with({"You assist Alice Smyth. " + prose})},
      {"a second system text", request_with({"You assist Alice Smith. " + prose, "Be brief."})},
      {"the text split in two", request_with({"You assist Alice Smith. ", prose})},
      {"a tool", request_with({"You assist Alice Smith. " + prose}, {{"weather", "The weather"}})},
      {"the tool's description as its name", request_with({"You assist Alice Smith. " + prose}, {{"The weather", ""}})},
      {"a client key", request_with({"You assist Alice Smith. " + prose}, {}, std::nullopt, Digest128{1, 2})},
      {"another client key", request_with({"You assist Alice Smith. " + prose}, {}, std::nullopt, Digest128{1, 3})},
      {"a clock", request_with({"You assist Alice Smith. Friday 10:42. " + prose})},
      {"the clock moved on", request_with({"You assist Alice Smith. Saturday 11:07. " + prose})},
  };
  IdentityCache cache(kKey);
  // Kept the second time they come, found from then on.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [what, request] : cases) {
      SCOPED_TRACE(std::string(what) + ", round " + std::to_string(round));
      const TurnIdentity want = turn_identity(kKey, request);
      EXPECT_EQ(cache.held(request).has_value(), round == 2);
      EXPECT_EQ(cache.identity(request), want);
      const std::optional<TurnIdentity> held = cache.held(request);
      EXPECT_EQ(held.has_value(), round >= 1);
      if (held) {
        EXPECT_EQ(*held, want);
      }
    }
  }
  // The user is read for each request, never kept: a user under held
  // texts is that user, under those texts.
  for (const char* user : {"user-1", "user-2"}) {
    const RouteRequest named = request_with({"You assist Alice Smith. " + prose}, {}, user);
    EXPECT_EQ(cache.held(named), turn_identity(kKey, named));
  }
  EXPECT_EQ(cache.size(), cases.size());
}

// The bound: the least recently used texts go first, and texts above a
// quarter of it are read each time, never kept.
TEST(IdentityCache, HoldsNoMoreThanItsBytes) {
  constexpr size_t kMax = 64 * 1024;
  IdentityCache cache(kKey, kMax);
  std::vector<RouteRequest> requests;
  for (int i = 0; i < 20; ++i) requests.push_back(request_with({"Customer " + std::string(1, char('a' + i)) + std::string(6'000, 'y')}));
  for (const RouteRequest& r : requests) {
    cache.identity(r);
    cache.identity(r);
    cache.held(requests.front());  // kept in use
    EXPECT_LE(cache.bytes(), kMax);
  }
  EXPECT_TRUE(cache.held(requests.front()).has_value());
  EXPECT_TRUE(cache.held(requests.back()).has_value());
  EXPECT_FALSE(cache.held(requests[1]).has_value());
  EXPECT_LT(cache.size(), requests.size());

  const RouteRequest big = request_with({std::string(kMax / 4, 'z')});
  EXPECT_EQ(cache.identity(big), turn_identity(kKey, big));
  EXPECT_FALSE(cache.held(big).has_value());
}

// A client whose texts change with every request (a session id in its
// system text) is read each time and pushes none of the texts kept out.
TEST(IdentityCache, TextsSeenOnceDoNotPushOthersOut) {
  IdentityCache cache(kKey, 64 * 1024);
  const RouteRequest steady = request_with({"You assist Alice Smith. " + std::string(2'000, 'y')});
  cache.identity(steady);
  cache.identity(steady);
  ASSERT_TRUE(cache.held(steady).has_value());
  for (int i = 0; i < 2'000; ++i) {
    const RouteRequest changing = request_with({"Session " + std::to_string(i) + ". " + std::string(2'000, 'z')});
    EXPECT_EQ(cache.identity(changing), turn_identity(kKey, changing));
  }
  EXPECT_EQ(cache.held(steady), turn_identity(kKey, steady));
  EXPECT_EQ(cache.size(), 1u);
}

// Threads that look up, miss, keep and drop the same texts at once each get
// turn_identity's answer (and the thread sanitizer's stage sees the lock).
TEST(IdentityCache, ThreadsAtOnceGetTheDigestsAnswers) {
  std::vector<RouteRequest> requests;
  std::vector<TurnIdentity> want;
  for (int i = 0; i < 8; ++i) {
    requests.push_back(request_with({"Customer " + std::to_string(i) + " " + std::string(3'000, 'q')}));
    want.push_back(turn_identity(kKey, requests.back()));
  }
  IdentityCache cache(kKey, 16 * 1024);  // room for a few: entries come and go
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        const size_t i = static_cast<size_t>(k * (t + 1)) % requests.size();
        if (cache.identity(requests[i]) != want[i]) ++wrong;
        const std::optional<TurnIdentity> held = cache.held(requests[i]);
        if (held && *held != want[i]) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), 16u * 1024);
}

}  // namespace
}  // namespace zelph
