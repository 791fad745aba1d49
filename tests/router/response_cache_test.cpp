/*
 * Checks how answers are cached and found again, from the bare cache up to the Router's rules. A
 * request is turned into a key and a scope digest; an exact lookup needs both to match, while a
 * semantic lookup compares question vectors within one scope and one set of slot values. The first
 * tests drive ResponseCache directly, the next ones compare digests of requests that differ in one
 * respect. The last group goes through a Router: whether a request may be cached, which results
 * are stored, and how the embedding call behaves when it fails. Time comes from manual clocks, and
 * the upstream is a local fake.
 */
#include "router/response_cache.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include "providers/clients.hpp"
#include "router/cache_key.hpp"
#include "router/cache_ops.hpp"
#include "router/router.hpp"
#include "support/driven_clock.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_awaitable.hpp"
#include "util/hash.hpp"
#include "util/log.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CannedResponse;
using test::FakeUpstream;

// A request with one user message and all other fields at their defaults, so two of them differ
// only in the question.
RouteRequest ask(std::string question) {
  RouteRequest r;
  r.messages.push_back(ChatMessage::user(std::move(question)));
  return r;
}

// The fixed fields are the same in each answer, so the text alone tells entries apart. Later tests
// read the usage back: 12 and 34 tokens survive a cache hit, the cost of 0.5 does not.
CachedAnswer answer(std::string text) {
  CachedAnswer a;
  a.answer = std::move(text);
  a.served_by = "model";
  a.model = "fast-1";
  a.confidence.score = 0.9;
  a.usage = Usage{12, 34, 0.5};
  return a;
}

// Turns a miss into a visible text, so one comparison covers both whether something was found and
// which entry it was.
std::string hit_text(const std::optional<CacheHit>& hit) { return hit ? hit->answer->answer : "<miss>"; }

// ---- the cache itself, on a manual clock ----

class ResponseCacheTest : public ::testing::Test {
 protected:
  // The defaults are wide enough that neither age nor size interferes; a test narrows only the
  // limit it is about.
  CacheConfig config(uint64_t ttl = 3600, uint64_t max_entries = 100, double threshold = 0.95) {
    CacheConfig c;
    c.enabled = true;
    c.ttl_secs = ttl;
    c.max_entries = max_entries;
    c.semantic = SemanticCache{"emb", threshold};
    return c;
  }
  static CacheKey key(const RouteRequest& r, CacheScope scope = CacheScope::ExactContext) {
    return build_cache_key(r, scope);
  }
  ManualClock clock;
};

// An entry is served while its age is strictly below the TTL: with 3 seconds, 2999 ms is a hit and
// 3000 ms a miss. A TTL of 0 has the same edges as 1, at 999 and 1000 ms.
TEST_F(ResponseCacheTest, EntriesAnswerWhileYoungerThanTheTtlAndZeroActsAsOne) {
  struct Case {
    uint64_t ttl;
    std::chrono::milliseconds age;
    bool hit;
  };
  const Case cases[] = {
      {0, 0ms, true}, {0, 999ms, true}, {0, 1000ms, false}, {3, 2999ms, true}, {3, 3000ms, false},
  };
  for (const Case& c : cases) {
    ManualClock local;
    ResponseCache cache(config(c.ttl), local);
    const CacheKey k = key(ask("q"));
    cache.insert(k, answer("a"), std::nullopt);
    local.advance(c.age);
    auto hit = cache.lookup_exact(k);
    EXPECT_EQ(hit.has_value(), c.hit) << "ttl " << c.ttl << " age " << c.age.count();
    if (hit) {
      EXPECT_EQ(hit->info.kind, "exact");
      EXPECT_TRUE(hit->info.hit);
      EXPECT_FALSE(hit->info.similarity);
      // The age is cut to whole seconds, so 2999 ms is reported as 2.
      EXPECT_EQ(hit->info.age_secs, static_cast<uint64_t>(c.age.count() / 1000));
    }
    // Expired entries are not served but still count until evicted.
    EXPECT_EQ(cache.entry_count(), 1u);
  }
}

TEST_F(ResponseCacheTest, ExactLookupNeedsBothWholeDigests) {
  ResponseCache cache(config(), clock);
  const CacheKey k = key(ask("q"));
  cache.insert(k, answer("a"), std::nullopt);
  EXPECT_EQ(hit_text(cache.lookup_exact(k)), "a");

  // The map is indexed by the low half; a key equal there but not in the
  // other half, or in another scope, is another request.
  CacheKey other_scope = k;
  // Flips one bit of the scope and leaves the key alone, so the entry is still found by its index
  // and only the scope comparison can turn it down.
  other_scope.scope.lo ^= 1;
  EXPECT_FALSE(cache.lookup_exact(other_scope));
  CacheKey other_high = k;
  other_high.key.hi ^= 1;
  EXPECT_FALSE(cache.lookup_exact(other_high));
  // One hit and one store. The two failed lookups appear in no field, so a failed exact lookup is
  // not counted by the cache itself.
  EXPECT_EQ(cache.counters(), (CacheCounters{1, 0, 0, 1}));
}

TEST_F(ResponseCacheTest, HitsShareTheStoredAnswerWhichOutlivesItsReplacement) {
  // Room for one entry, so that a second key forces the first one out.
  ResponseCache cache(config(3600, 1), clock);
  const CacheKey k = key(ask("q"));
  cache.insert(k, answer("first"), std::nullopt);
  const std::optional<CacheHit> a = cache.lookup_exact(k), b = cache.lookup_exact(k);
  ASSERT_TRUE(a && b);
  // Both hits point to the same object: a lookup hands out a shared pointer and does not copy the
  // answer.
  EXPECT_EQ(a->answer.get(), b->answer.get());
  // Replaced, then evicted by another key: the answer already handed out
  // stays whole for its holder.
  cache.insert(k, answer("second"), std::nullopt);
  EXPECT_EQ(hit_text(cache.lookup_exact(k)), "second");
  cache.insert(key(ask("other")), answer("third"), std::nullopt);
  EXPECT_FALSE(cache.lookup_exact(k));
  EXPECT_EQ(a->answer->answer, "first");
  EXPECT_EQ(a->answer->usage.input_tokens, 12u);
}

TEST_F(ResponseCacheTest, EvictionFollowsInsertionOrderAndAReplacedKeyKeepsItsPlace) {
  ResponseCache cache(config(3600, 2), clock);
  const CacheKey k1 = key(ask("one")), k2 = key(ask("two")), k3 = key(ask("three")), k4 = key(ask("four"));
  cache.insert(k1, answer("1"), std::nullopt);
  cache.insert(k2, answer("2"), std::nullopt);
  cache.insert(k3, answer("3"), std::nullopt);
  // Three keys with room for two: the third insert pushed out "one", the oldest.
  EXPECT_FALSE(cache.lookup_exact(k1));
  EXPECT_EQ(cache.entry_count(), 2u);

  cache.insert(k2, answer("2b"), std::nullopt);  // replaced: stays the oldest
  // The entries are now "two" and "three", in that order. Replacing "two" did not make it younger,
  // so "four" evicts it and not "three".
  cache.insert(k4, answer("4"), std::nullopt);
  EXPECT_FALSE(cache.lookup_exact(k2));
  EXPECT_EQ(hit_text(cache.lookup_exact(k3)), "3");
  EXPECT_EQ(hit_text(cache.lookup_exact(k4)), "4");
  // The replacement counts as a store too: four new keys and one replaced make 5.
  EXPECT_EQ(cache.counters().stores, 5u);

  ResponseCache tiny(config(3600, 0), clock);  // 0 acts as 1
  tiny.insert(k1, answer("1"), std::nullopt);
  tiny.insert(k2, answer("2"), std::nullopt);
  EXPECT_EQ(tiny.entry_count(), 1u);
  EXPECT_EQ(hit_text(tiny.lookup_exact(k2)), "2");
}

// The semantic index must follow each eviction and replacement, or a vector could lead to an entry
// that is gone or that now holds another answer.
TEST_F(ResponseCacheTest, EvictedAndReplacedEntriesLeaveTheSemanticIndex) {
  ResponseCache cache(config(3600, 3, 0.99), clock);
  // Vectors along different axes have a similarity of 0, and along the same axis 1. With a
  // threshold of 0.99 a probe can therefore find only the entry stored on its own axis.
  auto one_hot = [](size_t i) {
    std::vector<float> v(6, 0.0f);
    v[i] = 1.0f;
    return v;
  };
  // Room for three, so q0 and q1 are evicted on the way and q2, q3 and q4 remain.
  for (size_t i = 0; i < 5; ++i) cache.insert(key(ask("q" + std::to_string(i))), answer(std::to_string(i)), one_hot(i));
  cache.insert(key(ask("q3")), answer("3 without vector"), std::nullopt);  // replaced, keeps no vector
  cache.insert(key(ask("q4")), answer("4 again"), one_hot(5));             // replaced with another vector
  const CacheKey probe = key(ask("probe"));
  // By axis: 0 and 1 were evicted, 2 is untouched, 3 lost its vector, 4 was given up when q4
  // moved, and 5 is where q4 is now.
  const std::string expected[] = {"<miss>", "<miss>", "2", "<miss>", "<miss>", "4 again"};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(hit_text(cache.lookup_semantic(one_hot(i), probe)), expected[i]) << i;
  // Axis 0 belonged to the evicted q0 and is used again here, so a hit must bring the new answer.
  // The replaced q3 and q4 kept their places, which leaves q2 as the oldest.
  cache.insert(key(ask("q5")), answer("5"), one_hot(0));  // evicts q2
  EXPECT_EQ(hit_text(cache.lookup_semantic(one_hot(2), probe)), "<miss>");
  EXPECT_EQ(hit_text(cache.lookup_semantic(one_hot(0), probe)), "5");
  EXPECT_EQ(hit_text(cache.lookup_semantic(one_hot(5), probe)), "4 again");
}

TEST_F(ResponseCacheTest, SemanticLookupPicksTheMostSimilarEntryAndTheEarliestOfATie) {
  const std::vector<float> q = {1, 0, 0};
  // The second part is chosen to make the length 1, so the similarity to q is simply the first
  // part: 0.97 here and 0.99 below. Both are above the threshold of 0.95.
  const std::vector<float> at97 = {0.97f, static_cast<float>(std::sqrt(1 - 0.97 * 0.97)), 0};
  const std::vector<float> at99 = {0.99f, static_cast<float>(std::sqrt(1 - 0.99 * 0.99)), 0};
  ResponseCache cache(config(), clock);
  cache.insert(key(ask("a")), answer("0.97"), at97);
  cache.insert(key(ask("b")), answer("0.99"), at99);
  // Has the same vector as the entry before it; the tie goes to the one inserted first.
  cache.insert(key(ask("c")), answer("0.99 later"), at99);
  auto hit = cache.lookup_semantic(q, key(ask("new question")));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->answer->answer, "0.99");
  EXPECT_EQ(hit->info.kind, "semantic");
  ASSERT_TRUE(hit->info.similarity);
  // The parts are floats, so 0.99 comes back only approximately.
  EXPECT_NEAR(*hit->info.similarity, 0.99, 1e-6);
  EXPECT_EQ(cache.counters().semantic_hits, 1u);
}

TEST_F(ResponseCacheTest, SemanticThresholdIsInclusive) {
  const std::vector<float> q = {3, 4};
  const std::vector<float> stored = {4, 3};
  // The dot product is 3 * 4 + 4 * 3 = 24 and both lengths are 5, which gives 24 / 25 = 0.96.
  // Taking the threshold from the same function avoids a rounding difference at the edge.
  const double sim = cosine_similarity(q, norm_sq(q), stored, norm_sq(stored));
  EXPECT_NEAR(sim, 0.96, 1e-12);
  ResponseCache at(config(3600, 100, sim), clock);
  at.insert(key(ask("a")), answer("a"), stored);
  EXPECT_TRUE(at.lookup_semantic(q, key(ask("b"))));
  // The next larger double is already too high a threshold, so the comparison has no tolerance.
  ResponseCache above(config(3600, 100, std::nextafter(sim, 2.0)), clock);
  above.insert(key(ask("a")), answer("a"), stored);
  EXPECT_FALSE(above.lookup_semantic(q, key(ask("b"))));
}

// Entries that cannot be compared are passed over. A zero vector has no direction, its cosine
// would be 0 / 0, and vectors of different length have no dot product.
TEST_F(ResponseCacheTest, SemanticLookupSkipsUnfitEntries) {
  struct Case {
    const char* name;
    std::vector<float> stored;
    std::vector<float> query;
  };
  const Case cases[] = {
      {"zero query", {1, 0}, {0, 0}},
      {"zero stored", {0, 0}, {1, 0}},
      {"other length", {1, 0, 0}, {1, 0}},
      {"empty query", {1, 0}, {}},
  };
  for (const Case& c : cases) {
    // The threshold is low, so that a miss comes from the unfit vector and not from a similarity
    // that is merely too small.
    ResponseCache cache(config(3600, 100, 0.1), clock);
    cache.insert(key(ask("a")), answer("a"), c.stored);
    EXPECT_FALSE(cache.lookup_semantic(c.query, key(ask("b")))) << c.name;
  }

  ResponseCache cache(config(5), clock);
  const std::vector<float> v = {1, 2, 3};
  cache.insert(key(ask("no vector")), answer("x"), std::nullopt);
  RouteRequest other_scope = ask("a");
  // The prompt is part of the scope, so this entry is out of reach although its vector is
  // identical to the query.
  other_scope.prompt = "other";
  cache.insert(key(other_scope), answer("other scope"), v);
  EXPECT_FALSE(cache.lookup_semantic(v, key(ask("b"))));
  cache.insert(key(ask("a")), answer("same scope"), v);
  EXPECT_EQ(hit_text(cache.lookup_semantic(v, key(ask("b")))), "same scope");
  // The age now equals the TTL of 5 seconds, and the expiry rule is the same as for exact lookups.
  clock.advance(5s);
  EXPECT_FALSE(cache.lookup_semantic(v, key(ask("b"))));

  CacheConfig no_semantic = config();
  // Without the semantic settings a vector handed to insert has no effect, and even an identical
  // query misses.
  no_semantic.semantic.reset();
  ResponseCache plain(no_semantic, clock);
  plain.insert(key(ask("a")), answer("a"), v);
  EXPECT_FALSE(plain.lookup_semantic(v, key(ask("b"))));
}

// The vectors are identical throughout, so the scope alone decides. The cache_key is part of the
// scope and keeps one tenant from being served another's answer.
TEST_F(ResponseCacheTest, SemanticLookupStaysInsideItsScope) {
  ResponseCache cache(config(), clock);
  const std::vector<float> v = {1, 2, 3};
  RouteRequest victim = ask("a");
  victim.cache_key = "tenant-a";
  cache.insert(key(victim), answer("tenant a's answer"), v);
  RouteRequest other = ask("b");
  other.cache_key = "tenant-b";
  EXPECT_FALSE(cache.lookup_semantic(v, key(other)));
  // Only the high half differs: still another scope.
  CacheKey near = key(victim);
  // A scope is compared as a whole digest; equality in the low half is not enough.
  near.scope.hi ^= 1;
  EXPECT_FALSE(cache.lookup_semantic(v, near));
  RouteRequest same_tenant = ask("c");
  same_tenant.cache_key = "tenant-a";
  EXPECT_EQ(hit_text(cache.lookup_semantic(v, key(same_tenant))), "tenant a's answer");
}

TEST_F(ResponseCacheTest, SemanticLookupServesOnlyTheSameSlotValues) {
  ResponseCache cache(config(), clock);
  // The digests differ in one half only, so both halves have to be compared.
  const Digest128 may2{1, 2};
  const Digest128 may3{1, 3};
  // The closest vector belongs to a question about other values: passed over
  // for the farther one about the same values.
  cache.insert(key(ask("orders on 2024-05-02")), answer("may 2"), std::vector<float>{1, 0.1f, 0}, may2);
  cache.insert(key(ask("orders on 2024-05-03")), answer("may 3"), std::vector<float>{1, 0, 0}, may3);
  const std::vector<float> q = {1, 0, 0};
  EXPECT_EQ(hit_text(cache.lookup_semantic(q, key(ask("b")), may2)), "may 2");
  EXPECT_EQ(hit_text(cache.lookup_semantic(q, key(ask("b")), may3)), "may 3");
  // No stored entry has these values. The answer is a miss, not the nearest entry with other
  // values.
  EXPECT_EQ(hit_text(cache.lookup_semantic(q, key(ask("b")), Digest128{1, 4})), "<miss>");
  EXPECT_EQ(hit_text(cache.lookup_semantic(q, key(ask("b")))), "<miss>");  // a question without slots
}

// ---- the key text ----

TEST(CacheKeyTest, RequestsThatDifferInAnyFieldGetDifferentKeys) {
  // Each variant starts from the same question and applies one change, so a difference in the keys
  // can come only from that change.
  auto with = [](auto change) {
    RouteRequest r = ask("hello");
    change(r);
    return r;
  };
  auto two_users = [](RouteRequest& r) { r.messages = {ChatMessage::user("x"), ChatMessage::user("y")}; };
  // One message whose content imitates a separator and the start of a second user message. Fields
  // have to be told apart by more than a separator character.
  auto joined_user = [](RouteRequest& r) { r.messages = {ChatMessage::user("x\x03user:y")}; };
  // Name and arguments run together as "ab{}" in both variants, so the key has to mark where one
  // ends and the other begins.
  auto call = [](std::string name, std::string args) {
    return [name, args](RouteRequest& r) {
      ChatMessage m{"assistant", "", {ToolCall{"id", name, args}}, std::nullopt};
      r.messages.push_back(m);
    };
  };
  auto tags = [](std::vector<std::string> t) { return [t](RouteRequest& r) { r.tags = t; }; };
  // Both variants carry the same tool, so only the choice differs between them.
  auto choice = [](std::string c) {
    return [c](RouteRequest& r) {
      r.tools = {ToolSpec{"t", "", boost::json::parse(R"({"type":"object"})")}};
      r.tool_choice = c;
    };
  };
  // The control character sits at the end of the prompt in one variant and at the start of the
  // cache key in the other, so the joined text would be the same.
  auto prompt_key = [](std::string p, std::string k) {
    return [p, k](RouteRequest& r) {
      r.prompt = p;
      r.cache_key = k;
    };
  };
  struct Pair {
    const char* name;
    RouteRequest a, b;
  };
  const Pair pairs[] = {
      // Under a plain joined text these pairs would share one key.
      {"separator inside content", with(two_users), with(joined_user)},
      {"tool call name and arguments", with(call("ab", "{}")), with(call("a", "b{}"))},
      {"comma inside a tag", with(tags({"a,b"})), with(tags({"a", "b"}))},
      {"prompt and cache key", with(prompt_key("a\x01", "b")), with(prompt_key("a", "\x01" "b"))},
      // The tool choice changes the form of the answer.
      {"tool choice", with(choice("none")), with(choice("auto"))},
      {"system message", with([](RouteRequest& r) { r.messages.insert(r.messages.begin(), {"system", "s", {}, {}}); }),
       ask("hello")},
  };
  for (const Pair& p : pairs) {
    const CacheKey a = build_cache_key(p.a, CacheScope::ExactContext);
    const CacheKey b = build_cache_key(p.b, CacheScope::ExactContext);
    EXPECT_NE(a.key, b.key) << p.name;
    // The low half is checked on its own because it is what the cache's map is indexed by.
    EXPECT_NE(a.key.lo, b.key.lo) << p.name;
  }

  // Tool choice and tools belong to the scope, so even a semantic hit cannot
  // cross them.
  EXPECT_NE(build_cache_key(with(choice("none")), CacheScope::ExactContext).scope,
            build_cache_key(with(choice("auto")), CacheScope::ExactContext).scope);
}

// What the model read of a tool (its description too) and, for a request
// the executor may answer, the user it was told part both the key and the
// scope, so neither an exact nor a semantic hit crosses them.
TEST(CacheKeyTest, ToolDescriptionsAndAnExecutorsUserPartTheScope) {
  auto described = [](std::string description) {
    RouteRequest r = ask("What is the balance?");
    r.tools = {ToolSpec{"lookup", std::move(description), boost::json::parse(R"({"type":"object"})")}};
    // The narrower scope setting is used on purpose: the tool description counts even where
    // context chunks do not.
    return build_cache_key(r, CacheScope::QuestionOnly);
  };
  const CacheKey jane = described("Account holder: Jane Victim, IBAN DE89 3704");
  const CacheKey john = described("Account holder: John Other, IBAN FR76 3000");
  EXPECT_NE(jane.key, john.key);
  EXPECT_NE(jane.scope, john.scope);
  // The control case: an equal description gives an equal scope, so the differences above come
  // from the text and not from chance.
  EXPECT_EQ(jane.scope, described("Account holder: Jane Victim, IBAN DE89 3704").scope);

  // The same question each time; only the user and whether the answer is kept per user vary.
  auto of = [](std::optional<std::string> user, CacheUser keyed) {
    RouteRequest r = ask("orders on 2024-05-01");
    r.user = std::move(user);
    return build_cache_key(r, CacheScope::ExactContext, keyed);
  };
  struct Case {
    const char* name;
    CacheKey a, b;
    bool same;
  } cases[] = {
      {"shared: the user is no part", of("jane", CacheUser::Shared), of("john", CacheUser::Shared), true},
      {"own: two users", of("jane", CacheUser::Own), of("john", CacheUser::Own), false},
      {"own: a user and none", of("jane", CacheUser::Own), of(std::nullopt, CacheUser::Own), false},
      {"own: the same user", of("jane", CacheUser::Own), of("jane", CacheUser::Own), true},
      {"own and shared", of("jane", CacheUser::Own), of("jane", CacheUser::Shared), false},
  };
  // Key and scope must agree with the expectation separately. A difference in the key alone would
  // stop exact hits but still let a semantic one through. The last row shows that a per-user entry
  // is also kept apart from a shared one for the same user.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a.key == c.b.key, c.same) << c.name;
    EXPECT_EQ(c.a.scope == c.b.scope, c.same) << c.name;
  }
}

TEST(CacheKeyTest, ContextChunksCountOnlyUnderExactContext) {
  RouteRequest a = ask("q"), b = ask("q");
  // The chunks differ only in their text. Under ExactContext that parts the scopes, while under
  // QuestionOnly even the full keys are equal.
  a.context = {Chunk{"passage one", 0.5, std::nullopt}};
  b.context = {Chunk{"passage two", 0.5, std::nullopt}};
  EXPECT_NE(build_cache_key(a, CacheScope::ExactContext).scope, build_cache_key(b, CacheScope::ExactContext).scope);
  EXPECT_EQ(build_cache_key(a, CacheScope::QuestionOnly).key, build_cache_key(b, CacheScope::QuestionOnly).key);
  // The scope text is the start of the key text; tool-call ids are left out.
  RouteRequest c = ask("q");
  c.messages.push_back(ChatMessage{"assistant", "", {ToolCall{"id-1", "f", "{}"}}, std::nullopt});
  RouteRequest d = c;
  // The id is the only change, and the key stays the same, so equal calls match whatever id they
  // were given.
  d.messages.back().tool_calls[0].id = "id-2";
  const CacheKey kc = build_cache_key(c, CacheScope::ExactContext);
  EXPECT_EQ(kc.key, build_cache_key(d, CacheScope::ExactContext).key);
  // The conversation is outside the scope, but for its system messages: they
  // say whom it is about, and a semantic hit must not cross them.
  EXPECT_EQ(kc.scope, build_cache_key(ask("q"), CacheScope::ExactContext).scope);
  EXPECT_EQ(kc.scope, build_cache_key(ask("other"), CacheScope::ExactContext).scope);
  // Puts a system message before the question and returns the scope alone, which shows that the
  // question has no influence on it and the system message has.
  auto under = [](std::string system, std::string question) {
    RouteRequest r = ask(std::move(question));
    r.messages.insert(r.messages.begin(), ChatMessage{"system", std::move(system), {}, std::nullopt});
    return build_cache_key(r, CacheScope::QuestionOnly).scope;
  };
  EXPECT_EQ(under("You assist Jane.", "q"), under("You assist Jane.", "other"));
  EXPECT_NE(under("You assist Jane.", "q"), under("You assist John.", "q"));
  EXPECT_NE(under("You assist Jane.", "q"), build_cache_key(ask("q"), CacheScope::QuestionOnly).scope);
}

TEST(CacheKeyTest, DigestsFollowTheHashKeysAndStreamJsonByValue) {
  RouteRequest r = ask("q");
  r.tools = {ToolSpec{"t", "", boost::json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})")}};
  r.response_format = boost::json::parse(R"({"type":"json_object"})");
  const std::array<uint64_t, 2>& keys = process_hash_keys();
  const CacheKey here = build_cache_key(r, CacheScope::ExactContext);
  // The plain builder uses the process's own two hash keys, so giving them explicitly must produce
  // the same digest.
  EXPECT_EQ(here.key, build_cache_key_with_keys(r, CacheScope::ExactContext, keys[0], keys[1]).key);
  // Another process draws other keys, so its digests of the same request
  // have nothing in common with these.
  const CacheKey elsewhere = build_cache_key_with_keys(r, CacheScope::ExactContext, keys[0] ^ 1, keys[1]);
  EXPECT_NE(here.key.lo, elsewhere.key.lo);
  EXPECT_NE(here.key.hi, elsewhere.key.hi);
  EXPECT_NE(here.scope, elsewhere.scope);

  // Schemas count by value, member order and kinds included; a string
  // that reads like a nested value is not that value.
  auto with_schema = [](const char* schema) {
    RouteRequest out = ask("q");
    out.tools = {ToolSpec{"t", "", boost::json::parse(schema)}};
    return build_cache_key(out, CacheScope::ExactContext).scope;
  };
  // Pairs that are easy to confuse: 1 against 1.0 and "1", an object against a string that spells
  // it, the empty values against each other, and the same members in another order.
  const char* schemas[] = {
      R"({"a":1,"b":2})", R"({"b":2,"a":1})", R"({"a":1.0,"b":2})", R"({"a":"1","b":2})", R"({"a":[1],"b":2})",
      R"({"a":{"b":2}})", R"({"a":"{\"b\":2}"})", R"({"a":null})", R"({"a":false})", R"({"a":[]})", R"({"a":{}})",
      R"({"a":[null]})", R"({"a":[[]]})", R"({})", R"([])", R"(null)",
  };
  for (size_t i = 0; i < std::size(schemas); ++i) {
    // Each side parses the text anew, so equality must come from the values and not from shared
    // objects.
    EXPECT_EQ(with_schema(schemas[i]), with_schema(schemas[i])) << schemas[i];
    // Starting at i + 1 compares each unordered pair once: 16 schemas make 16 * 15 / 2 = 120
    // pairs.
    for (size_t j = i + 1; j < std::size(schemas); ++j) {
      EXPECT_NE(with_schema(schemas[i]), with_schema(schemas[j])) << schemas[i] << " vs " << schemas[j];
    }
  }
}

// ---- the Router's cache policy and the embedding call ----

using test::run;

// Runs the cache through a real Router with a manual clock. The embedding model is reached through
// a provider that points at the local fake upstream, and a test that needs no upstream leaves the
// provider map empty.
class RouterCacheTest : public ::testing::Test {
 protected:
  // The extra text goes inside the braces of the embedding model's entry and so has to start with
  // a comma; the cache text is a top-level section of its own.
  static Config config(const std::string& cache_yaml, const std::string& emb_extra = "") {
    std::string text =
        "providers:\n  p:\n    kind: openai\n"
        "models:\n"
        "  - {name: fast-1, provider: p, model: m1, tier: fast, context_window: 8000}\n"
        "  - {name: emb, provider: p, model: e1, kind: embedding, tier: fast, context_window: 8000" +
        emb_extra + "}\n" + cache_yaml;
    auto c = parse_config(text);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    return std::move(c).value();
  }
  std::shared_ptr<Router> make(Config c, ProviderMap providers = {}) {
    RouterOptions options;
    // The router gets a pointer to the fixture's clock, so the deadlines that embed computes and
    // the router's own sense of time agree.
    options.clock = &clock;
    auto r = Router::create(std::move(c), {}, std::move(providers), ioc.get_executor(), options);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
  // A real OpenAI client whose base address is the fake's, so the tests see the requests as they
  // are sent.
  ProviderMap fake_providers() {
    ProviderConfig pc;
    pc.kind = ProviderKind::OpenAi;
    pc.base_url = fake.base_url() + "/v1";
    auto p = make_openai_provider(pc, false, ioc.get_executor());
    EXPECT_TRUE(p.ok());
    return ProviderMap{{"p", *p}};
  }
  std::optional<std::vector<float>> embed(const std::shared_ptr<Router>& router, std::string text,
                                          std::chrono::milliseconds budget = 10s) {
    // The lambda captures nothing and takes its arguments by value. They are then kept in the
    // coroutine's own frame and stay valid while it is suspended.
    auto call = [](std::shared_ptr<Router> r, std::string t,
                   MonoTime deadline) -> asio::awaitable<std::optional<std::optional<std::vector<float>>>> {
      auto v = co_await embed_for_cache(*r, t, deadline);
      co_return std::optional<std::optional<std::vector<float>>>(std::move(v));
    };
    // The budget is turned into a point on the manual clock, because embed_for_cache takes a
    // deadline and not a duration.
    auto aw = call(router, std::move(text), clock.now() + budget);
    // The star removes the outer optional that the coroutine puts around its result. The inner one
    // is empty when no vector was obtained.
    return *(driven_ ? driven_->run(ioc, std::move(aw)) : run(ioc, std::move(aw)));
  }
  // Set, the embedding's time-out and the upstream's delay pass in no real
  // time.
  std::optional<test::DrivenClock> driven_;
  // A result that passes the other storing rules, so that the score, the tool calls or one later
  // change decides whether it is stored.
  static RouteResult route(double score, std::vector<ToolCall> calls = {}) {
    const CachedAnswer a = answer("the answer");
    RouteResult r;
    r.answer = a.answer;
    r.served_by = a.served_by;
    r.model = a.model;
    r.usage = a.usage;
    r.confidence = a.confidence;
    r.confidence.score = score;
    r.tool_calls = std::move(calls);
    return r;
  }

  asio::io_context ioc;
  ManualClock clock;
  FakeUpstream fake;
};

// It leaves require_cache_key unset, and the rows below show that a cache_key is then demanded.
constexpr const char* kQuestionOnly = "cache:\n  enabled: true\n  scope: question_only\n";

// Refresh counts as cacheable because its answer is still stored, while Bypass does not. Under
// question_only an empty cache_key is treated like a missing one, and both are reported.
TEST_F(RouterCacheTest, IsCacheableFollowsSwitchesModeAndCacheKey) {
  struct Case {
    const char* name;
    const char* yaml;
    CacheMode mode;
    std::optional<std::string> cache_key;
    bool cacheable;
    bool warns;
  };
  const Case cases[] = {
      {"disabled", "cache:\n  enabled: false\n", CacheMode::Use, std::nullopt, false, false},
      {"bypass", "cache:\n  enabled: true\n", CacheMode::Bypass, std::nullopt, false, false},
      {"refresh", "cache:\n  enabled: true\n", CacheMode::Refresh, std::nullopt, true, false},
      {"exact context without key", "cache:\n  enabled: true\n", CacheMode::Use, std::nullopt, true, false},
      {"question only without key", kQuestionOnly, CacheMode::Use, std::nullopt, false, true},
      {"question only, empty key", kQuestionOnly, CacheMode::Use, "", false, true},
      {"question only with key", kQuestionOnly, CacheMode::Use, "tenant", true, false},
      {"key not required", "cache:\n  enabled: true\n  scope: question_only\n  require_cache_key: false\n",
       CacheMode::Use, std::nullopt, true, false},
  };
  for (const Case& c : cases) {
    auto router = make(config(c.yaml));
    RouteRequest req = ask("q");
    req.cache = c.mode;
    req.cache_key = c.cache_key;
    // Set up after the router is made, so that nothing logged during its creation is counted.
    log::ScopedCapture cap("trace");
    EXPECT_EQ(router->is_cacheable(req), c.cacheable) << c.name;
    // Asked a second time on purpose: the warning comes with each request and is not limited to
    // the first, hence the count of 2 below.
    EXPECT_EQ(router->is_cacheable(req), c.cacheable) << c.name;
    auto warnings = cap.sink().find(
        "cache skipped: scope is question_only and the request has no cache_key (tenant / scope / data version)");
    EXPECT_EQ(warnings.size(), c.warns ? 2u : 0u) << c.name;
    for (const auto& w : warnings) {
      EXPECT_EQ(w.level, log::Level::Warn);
      EXPECT_EQ(w.target, "zelphgw::router");
    }
  }
}

// A plain answer needs a score of at least min_confidence, so 0.7 is stored and 0.69 is not. A
// tool call is stored even at a score of 0, but a hedged one is still refused. A score that is not
// a number fails; a rule written as "score < minimum" would let it through, since that comparison
// is false.
TEST_F(RouterCacheTest, CacheStoreAppliesItsGatesInOrder) {
  auto router = make(config("cache:\n  enabled: true\n  min_confidence: 0.7\n"));
  const ToolCall call{"call_1", "lookup", "{}"};
  struct Case {
    const char* name;
    RouteResult route;
    bool stored;
  };
  auto with = [](RouteResult r, auto change) {
    change(r);
    return r;
  };
  const Case cases[] = {
      {"confident", route(0.7), true},
      {"below min_confidence", route(0.69), false},
      {"tool call at score 0", route(0, {call}), true},
      {"score not a number", route(std::numeric_limits<double>::quiet_NaN()), false},
      {"hedged", with(route(0.9), [](RouteResult& r) { r.confidence.hedged = true; }), false},
      {"hedged tool call", with(route(0, {call}), [](RouteResult& r) { r.confidence.hedged = true; }),
       false},
      {"clarification", with(route(0.9), [](RouteResult& r) { r.clarification = true; }), false},
      {"abstained", with(route(0.9), [](RouteResult& r) { r.abstained = true; }), false},
      {"from the cache", with(route(0.9), [](RouteResult& r) { r.cache = CacheInfo{true, "exact", {}, 0}; }),
       false},
  };
  for (const Case& c : cases) {
    // The case name serves as the question, so each case has its own key and cannot find the entry
    // of an earlier one.
    const RouteRequest req = ask(c.name);
    // The router is shared by all cases, so only the growth of the counter says something about
    // this one.
    const uint64_t before = router->response_cache.counters().stores;
    router->cache_store(req, c.route, std::nullopt);
    EXPECT_EQ(router->response_cache.counters().stores - before, c.stored ? 1u : 0u) << c.name;
    // Looks in the cache as well, so that the counter and the content have to agree.
    EXPECT_EQ(router->response_cache.lookup_exact(router->cache_key(req, RouteExplanation{})).has_value(), c.stored)
        << c.name;
  }

  // The cacheability test comes first: even a cached answer makes it warn.
  auto qo = make(config(kQuestionOnly));
  log::ScopedCapture cap("trace");
  qo->cache_store(ask("q"), with(route(0.9), [](RouteResult& r) { r.cache = CacheInfo{true, "exact", {}, 0}; }),
                  std::nullopt);
  // Exactly one record: the request is refused at the first test, and the later ones add no
  // message.
  EXPECT_EQ(cap.sink().records().size(), 1u);
  EXPECT_EQ(qo->response_cache.counters().stores, 0u);
}

// Two questions can be close as vectors and still ask about different things, such as two dates.
// The digest covers the values found in a question, so the cache can demand that they be equal.
// Order counts as well: who paid whom is told apart although both names occur in both questions.
TEST_F(RouterCacheTest, QuestionsShareSlotDigestsOnlyWithTheSameValuesInTheSameOrder) {
  // The vocabulary makes "new york" a value even in lower case, which the rows about flights rely
  // on.
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb, threshold: 0.9}\n"
                            "routing:\n  learned_routes: {vocab: [new york]}\n"));
  auto digest = [&](std::string_view q) { return question_slots_digest(*router, q); };
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"How many orders on 2024-05-02?", "Number of orders placed on 2024-05-02", true},
      {"How many orders on 2024-05-02?", "How many orders on 2024-05-03?", false},
      {"Orders for ACME this week", "Orders for Globex this week", false},
      {"Orders for ACME this week", "how many orders did  acme place this week?", false},  // no name there
      {"Orders for ACME Corp", "orders placed by Acme  corp", false},  // "corp" is no capitalised word
      {"Orders for ACME  Corp", "orders placed by Acme Corp?", true},  // case and spacing aside
      {"Status of INV-1234", "where is inv-1234 now", true},
      {"Status of INV-1234", "Status of INV-1235", false},
      {"Top 5 products", "Top 50 products", false},
      {"Search for \"red shoes\"", "Search for \"blue shoes\"", false},
      {"Flights to new york", "Any flights to NEW YORK", true},
      {"Flights to new york", "Flights to boston", false},
      {"Did ACME pay Globex?", "Did Globex pay ACME?", false},
      {"What is the capital of France", "Tell me the capital of France", true},
      {"hello there", "hi there", true},  // no slots at all
      // Days and dates as people write them, in any letter case.
      {"What is on May 2nd?", "What is on May 3rd?", false},
      {"What is on May 2nd?", "what's on may the second", true},
      {"second of may", "third of may", false},
      {"schedule for the 2nd of May", "May 2nd schedule", true},
      {"Sales in March", "Sales in April", false},  // a capitalised month on its own is a name
      {"opening hours monday", "Opening hours on Monday?", true},
      {"opening hours monday", "opening hours tuesday", false},
      {"open on mondays?", "open on monday", true},
      {"weather today", "Weather for Today", true},
      {"weather today", "weather tonight", false},
      {"weather today", "weather", false},  // a kind of value on one side only
      // Numbers written in words, compared as the numbers they say.
      {"order four two one one", "order four two one two", false},
      {"order four two one one", "order four-two-one-one status", true},
      {"forty-two items", "forty two items", true},
      {"forty two items", "four two items", false},
      {"one hundred and five apples", "a hundred and five apples", true},
      {"two thousand and five", "two thousand and six", false},
      // E-mail addresses, the parts slots read of them aside.
      {"account of jane@example.com", "account of john@example.com", false},
      {"account of jane@example.com", "Account for JANE@Example.com.", true},
      // A run of capitalised words also counts where it opens the question,
      // a single capital there does not.
      {"Jane Roe account balance", "John Doe account balance", false},
      {"Jane Roe account balance", "What is the account balance of Jane Roe?", true},
      {"Jean-Luc Picard status", "Jean-Marc Picard status", false},
      {"What is my account balance?", "what's my account balance, please?", true},
      {"jane account balance", "john account balance", true},  // lower-case names are not told apart
  };
  // Compares only whether the two digests are equal, since their actual values are of no interest
  // here.
  for (const Case& c : cases) EXPECT_EQ(digest(c.a) == digest(c.b), c.same) << c.a << " / " << c.b;
  // A question without values has the default digest. That is also what a lookup without a slot
  // argument matches, so such questions can share answers.
  EXPECT_EQ(digest("hello there"), Digest128{});
  EXPECT_NE(digest("orders on 2024-05-02"), Digest128{});
}

TEST_F(RouterCacheTest, OnlySingleTurnRequestsKeepTheirVectorAndAHitIsFree) {
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb, threshold: 0.9}\n"));
  const std::vector<float> v = {1, 2, 3};
  RouteRequest two_turns = ask("first");
  two_turns.messages.push_back({"assistant", "reply", {}, std::nullopt});
  two_turns.messages.push_back(ChatMessage::user("second"));
  // The vector stands for the last question alone and says nothing about the turns before it, so
  // the entry of a longer conversation is stored without it.
  router->cache_store(two_turns, route(0.9), v);
  // A different question, so an exact hit is impossible and only the vector can lead to an entry.
  const CacheKey probe = router->cache_key(ask("probe"), RouteExplanation{});
  EXPECT_FALSE(router->response_cache.lookup_semantic(v, probe));

  // A system message does not count as a turn, but only a question under
  // the same one finds the entry.
  auto brief = [](std::string question) {
    RouteRequest r = ask(std::move(question));
    r.messages.insert(r.messages.begin(), {"system", "be brief", {}, std::nullopt});
    return r;
  };
  const RouteRequest with_system = brief("question");
  router->cache_store(with_system, route(0.9), v);
  // The vector was kept this time, but the probe has no system message and is therefore in another
  // scope.
  EXPECT_FALSE(router->response_cache.lookup_semantic(v, probe));
  auto hit = router->response_cache.lookup_semantic(v, router->cache_key(brief("probe"), RouteExplanation{}));
  ASSERT_TRUE(hit);

  RouteExplanation decision;
  decision.reasons = {"because"};
  // The stored answer is combined with the decision made for the current request. Tokens are
  // reported as they were, the cost becomes 0 and no attempts are listed, because no model was
  // called.
  RouteResult served = cache_hit_result(*hit, decision);
  EXPECT_EQ(served.usage.cost_usd, 0.0);
  EXPECT_EQ(served.usage.input_tokens, 12u);
  EXPECT_EQ(served.usage.output_tokens, 34u);
  EXPECT_TRUE(served.attempts.empty());
  ASSERT_TRUE(served.cache);
  EXPECT_EQ(served.cache->kind, "semantic");
  EXPECT_EQ(served.decision.reasons, decision.reasons);
  EXPECT_FALSE(served.clarification || served.abstained);

  // A refreshed answer replaces the stored one.
  RouteResult newer = route(0.95);
  newer.answer = "newer";
  RouteRequest refresh = with_system;
  // The mode does not enter the key: the refreshed answer replaces the entry of the ordinary
  // request and is found under that request's key.
  refresh.cache = CacheMode::Refresh;
  router->cache_store(refresh, newer, std::nullopt);
  EXPECT_EQ(hit_text(router->response_cache.lookup_exact(router->cache_key(with_system, RouteExplanation{}))),
            "newer");
}

TEST_F(RouterCacheTest, EmbedForCacheCallsTheEmbeddingModelAndRecordsIt) {
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb}\n"), fake_providers());
  // The white space around the question, a no-break space included, is trimmed before sending. The
  // quotes in the check below make sure that nothing is left at either end.
  auto v = embed(router, "  \u00a0what is up? \n");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  ASSERT_EQ(fake.request_count(), 1u);
  EXPECT_NE(fake.requests()[0].body.find(R"("what is up?")"), std::string::npos) << fake.requests()[0].body;
  // A successful embedding is recorded under the embedding model's name, like any other model's
  // call.
  EXPECT_EQ(router->stats_snapshot()["emb"].ok, 1u);
}

// In these cases the semantic cache simply does not apply, so nothing is sent and nothing is
// logged. A budget of 199 ms is already too short to start a call.
TEST_F(RouterCacheTest, EmbedForCacheIsSilentWithoutBudgetModelOrProvider) {
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb}\n"), fake_providers());
  log::ScopedCapture cap("trace");
  EXPECT_FALSE(embed(router, "q", 199ms));
  auto no_semantic = make(config("cache:\n  enabled: true\n"), fake_providers());
  EXPECT_FALSE(embed(no_semantic, "q"));
  auto no_provider = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb}\n"));
  EXPECT_FALSE(embed(no_provider, "q"));
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(cap.sink().records().empty());
}

// A rejected request says nothing about the state of the model, so it brings no cooldown and the
// next question tries again. A retryable failure does start one, which spares the following
// requests a useless call.
TEST_F(RouterCacheTest, EmbeddingFailuresWarnAndOnlyRetryableOrTransportOnesCoolDown) {
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb}\n"), fake_providers());
  log::ScopedCapture cap("trace");
  // Rejected (403): a warning every time, never a cooldown.
  fake.push(CannedResponse::json(403, R"({"error":"no"})"));
  fake.push(CannedResponse::json(403, R"({"error":"no"})"));
  EXPECT_FALSE(embed(router, "q"));
  EXPECT_FALSE(embed(router, "q"));
  EXPECT_FALSE(router->in_cooldown("emb"));
  auto warnings = cap.sink().find("embedding failed; semantic cache skipped");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, log::Level::Warn);
  EXPECT_EQ(warnings[0].fields.size(), 2u);
  EXPECT_EQ(warnings[0].fields[0].name, "model");
  EXPECT_EQ(warnings[0].fields[1].name, "error");

  // Retryable (503): a warning and a cooldown; the next call is silent and
  // sends nothing.
  fake.push(CannedResponse::json(503, R"({"error":"busy"})"));
  EXPECT_FALSE(embed(router, "q"));
  EXPECT_TRUE(router->in_cooldown("emb"));
  EXPECT_EQ(cap.sink().find("embedding failed; semantic cache skipped").size(), 3u);
  // Remembered to show that during the cooldown nothing reaches the upstream at all, and that the
  // skipped call adds no warning.
  const size_t sent = fake.request_count();
  EXPECT_FALSE(embed(router, "q"));
  EXPECT_EQ(fake.request_count(), sent);
  EXPECT_EQ(cap.sink().find("embedding failed; semantic cache skipped").size(), 3u);
  // The failed embeddings are not counted as calls, unlike a successful one. The subscript adds a
  // default row if there is none, so 0 is read in either case.
  EXPECT_EQ(router->stats_snapshot()["emb"].calls, 0u);
}

TEST_F(RouterCacheTest, ProviderWithoutEmbeddingsEndpointIsRejectedWithoutCooldown) {
  // Overrides only chat and stream, neither of which is needed here, so the embedding call is
  // answered by Provider's own default.
  struct NoEmbed final : Provider {
    asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig&, const ModelRequest&) override {
      co_return ProviderError(ProviderError::Kind::Invalid, "unused");
    }
    asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(const ModelConfig&,
                                                                            const ModelRequest&) override {
      co_return ProviderError(ProviderError::Kind::Invalid, "unused");
    }
  };
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb}\n"),
                     ProviderMap{{"p", std::make_shared<NoEmbed>()}});
  log::ScopedCapture cap("trace");
  EXPECT_FALSE(embed(router, "q"));
  // The missing endpoint is handled like a rejection: one warning, and the model stays available.
  EXPECT_FALSE(router->in_cooldown("emb"));
  EXPECT_EQ(cap.sink().find("embedding failed; semantic cache skipped").size(), 1u);
}

TEST_F(RouterCacheTest, EmbeddingTimeOutWarnsWithoutCooldown) {
  // The model's own limit of 1 second is far below both the 5 seconds the upstream waits and the
  // budget of 10 seconds, so it is this limit that ends the call.
  auto router = make(config("cache:\n  enabled: true\n  semantic: {embedding_model: emb}\n", ", timeout_secs: 1"),
                     fake_providers());
  CannedResponse slow = CannedResponse::json(200, R"({"data":[{"embedding":[1]}]})");
  slow.delay_before_headers = 5s;
  fake.push(slow);
  // Must be set before embed is called, which then runs the coroutine on the driven clock.
  driven_.emplace();
  log::ScopedCapture cap("trace");
  EXPECT_FALSE(embed(router, "q"));
  EXPECT_EQ(cap.sink().find("embedding timed out; semantic cache skipped").size(), 1u);
  // Only the embedding was too slow, so it is skipped for this question, while the model is
  // neither cooled down nor charged with a call.
  EXPECT_FALSE(router->in_cooldown("emb"));
  EXPECT_EQ(router->stats_snapshot()["emb"].calls, 0u);
}

}  // namespace
}  // namespace zelph
