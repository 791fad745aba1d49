// Shared pieces of the handler tests: a Router over a scripted provider with
// a manual clock, a hand-made request whose body is fixed, and an event sink
// that captures what a producer writes and can play a client going away.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "execution/route_fixture.hpp"
#include "server/http.hpp"
#include "util/clock.hpp"
#include "util/timer.hpp"

namespace zelph::test {

// Writes are kept; the client goes away after `close_after` writes (never by
// default; 0: before the first), after which writes fail and the producer is
// cancelled, as the serving core cancels it (see ServerFixture::play).
class CapturingSink final : public EventSink {
 public:
  explicit CapturingSink(asio::any_io_executor ex, size_t close_after = std::numeric_limits<size_t>::max())
      : ex_(std::move(ex)), close_after_(close_after), gone_(close_after == 0) {}
  asio::awaitable<bool> write(std::string_view piece) override {
    if (gone_) co_return false;
    pieces.emplace_back(piece);
    if (pieces.size() >= close_after_) go_away();
    co_return true;
  }
  void go_away() {
    if (gone_) return;
    gone_ = true;
    // Posted, as a framing announces a departure: never inside the write.
    asio::post(ex_, [signal = departure_] { signal->emit(asio::cancellation_type::terminal); });
  }
  bool gone() const { return gone_; }
  // Cancels the producer's coroutine when the client goes.
  asio::cancellation_slot departure_slot() { return departure_->slot(); }

  std::vector<std::string> pieces;

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<asio::cancellation_signal> departure_ = std::make_shared<asio::cancellation_signal>();
  size_t close_after_;
  bool gone_ = false;
};

inline asio::awaitable<CollectedBody> fixed_body(std::string body) { co_return CollectedBody(std::move(body)); }

// A POST with a JSON body and extra headers (names in lower case).
inline HttpRequest post_json(std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  HttpRequest r;
  r.method = "POST";
  r.target = r.path = "/v1/chat/completions";
  r.headers.emplace_back("content-type", "application/json");
  for (auto& h : headers) r.headers.push_back(std::move(h));
  r.body_limit = 1 << 20;
  r.read_body = [body = std::move(body)](size_t) { return fixed_body(body); };
  return r;
}

// The payload of one "data: ...\n\n" event ("" when the piece is not one).
inline std::string payload_of(const std::string& piece) {
  if (!piece.starts_with("data: ") || !piece.ends_with("\n\n")) return "";
  return piece.substr(6, piece.size() - 8);
}

inline std::vector<std::string> keys_of(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// The extension members of a complete (not streamed) answer, in order.
inline const std::vector<std::string> kCompleteExt = {"model",    "abstained", "clarification", "confidence",
                                                      "cost_usd", "cache",     "decision",      "attempts"};
// Routing that asks to clarify under-specified questions (the default).
constexpr const char* kClarifyRouting = "routing:\n  weak_retrieval: {action: ignore}\n";
constexpr const char* kVague = "what about it";

// The items of a stream, events and errors alike.
template <typename... T>
inline std::vector<ProviderResult<StreamEvent>> items(T... e) {
  std::vector<ProviderResult<StreamEvent>> out;
  (out.push_back(ProviderResult<StreamEvent>(std::conditional_t<std::is_same_v<T, ProviderError>, ProviderError, StreamEvent>(std::move(e)))), ...);
  return out;
}

// Plays its items, then ends, or waits until dropped. Counts itself alive.
class ListStream final : public ProviderStream {
 public:
  using Item = ProviderResult<StreamEvent>;

  ListStream(asio::any_io_executor ex, std::vector<Item> items, bool hang, std::shared_ptr<int> alive)
      : timer_(std::move(ex)), items_(std::move(items)), hang_(hang), alive_(std::move(alive)) {
    ++*alive_;
  }
  ~ListStream() override { --*alive_; }
  asio::awaitable<std::optional<Item>> next() override {
    if (next_ < items_.size()) co_return items_[next_++];
    if (hang_) {
      timer_.expires_at(Timer::time_point::max());
      co_await timer_.async_wait(asio::use_awaitable);
    }
    co_return std::nullopt;
  }

 private:
  Timer timer_;
  std::vector<Item> items_;
  size_t next_ = 0;
  bool hang_;
  std::shared_ptr<int> alive_;
};

class ServerFixture : public ::testing::Test {
 protected:
  // `routing` replaces the default routing section; `extra` adds sections.
  std::shared_ptr<Router> make(const std::string& extra = "", const std::string& routing = kRouting) {
    auto c = parse_config(std::string(kModels) + routing + extra);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().chain_text());
    RouterOptions options;
    options.clock = &clock;
    auto r = Router::create(std::move(c).value(), {}, ProviderMap{{"p", provider}}, ioc.get_executor(), options);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  // Runs the answer's producer to its end against `sink`.
  void play(HttpResponse& response, CapturingSink& sink) {
    ASSERT_TRUE(response.events);
    auto drive = [](HttpResponse& r, CapturingSink& s) -> asio::awaitable<bool> {
      // Run as the serving core runs it: the client going away cancels it.
      auto [error] = co_await asio::co_spawn(
          co_await asio::this_coro::executor, r.events(s),
          asio::bind_cancellation_slot(s.departure_slot(), asio::as_tuple(asio::use_awaitable)));
      if (error && !s.gone()) std::rethrow_exception(error);
      co_return true;
    };
    run(ioc, drive(response, sink));
  }

  asio::io_context ioc;
  ManualClock clock;  // wall clock at 1'700'000'000'000 ms
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
};

}  // namespace zelph::test
