// The plain HTTP/1.1 engine against a scripted loopback peer: answers written
// byte for byte as a test wants them, one connection at a time.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "providers/http_client.hpp"
#include "support/driven_clock.hpp"
#include "support/run_awaitable.hpp"
#include "util/timer.hpp"

namespace zelph {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Serves one connection after the other on its own thread; `serve` gets the
// socket and the connection's number (from 0) and returns when done with it.
class Http1ScriptedPeer {
 public:
  using Serve = std::function<void(tcp::socket&, size_t)>;
  explicit Http1ScriptedPeer(Serve serve)
      : acceptor_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}), serve_(std::move(serve)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      for (size_t i = 0;; ++i) {
        tcp::socket s(ctx_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        accepted_ = i + 1;
        current_fd_ = s.native_handle();
        serve_(s, i);
        current_fd_ = -1;
      }
    });
  }
  ~Http1ScriptedPeer() {
    stop_ = true;
    // Wakes a script still waiting on a connection the client keeps.
    if (const int fd = current_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    tcp::socket wake(ctx_);
    boost::system::error_code ec;
    wake.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    thread_.join();
  }
  std::string url(std::string_view path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  size_t accepted() const { return accepted_; }

  // Reads one request (head and Content-Length body); false at the peer's close.
  static bool read_request(tcp::socket& s, std::string& buf) {
    boost::system::error_code ec;
    const size_t head = asio::read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", ec);
    if (ec) return false;
    size_t length = 0;
    const auto at = buf.find("Content-Length: ");
    if (at != std::string::npos && at < head) length = std::stoul(buf.substr(at + 16));
    if (buf.size() < head + length) asio::read(s, asio::dynamic_buffer(buf), asio::transfer_exactly(head + length - buf.size()), ec);
    if (ec) return false;
    buf.erase(0, head + length);
    return true;
  }
  // Writes each piece on its own, a little apart, so that the client reads
  // them one at a time.
  static void write_pieces(tcp::socket& s, const std::vector<std::string>& pieces) {
    s.set_option(tcp::no_delay(true));
    for (const auto& p : pieces) {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(p), ec);
      std::this_thread::sleep_for(2ms);
    }
  }

 private:
  asio::io_context ctx_;
  tcp::acceptor acceptor_;
  Serve serve_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<int> current_fd_{-1};
  std::thread thread_;
};

struct Http1Got {
  uint16_t status = 0;
  std::string body;
  std::optional<HttpError> error;
};

asio::awaitable<Http1Got> http1_fetch(std::shared_ptr<HttpClient> client, std::string url, bool at_most_once = false) {
  Http1Got got;
  HttpClientRequest req;
  req.url = std::move(url);
  req.at_most_once = at_most_once;
  auto resp = co_await client->send(std::move(req));
  if (!resp.ok()) {
    got.error = resp.error();
    co_return got;
  }
  got.status = resp->status;
  auto body = co_await resp->body.read_all();
  if (body.ok()) {
    got.body = *body;
  } else {
    got.error = body.error();
  }
  co_return got;
}

asio::awaitable<void> http1_sleep(std::chrono::milliseconds d) {
  Timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

class Http1ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> client(std::optional<std::chrono::seconds> idle = std::nullopt) {
    auto c = HttpClient::create(ioc.get_executor(), {10s, 3s, idle});
    EXPECT_TRUE(c.ok());
    return *c;
  }
  Http1Got fetch(const std::shared_ptr<HttpClient>& c, std::string url, bool at_most_once = false) {
    return test::run(ioc, http1_fetch(c, std::move(url), at_most_once));
  }
  asio::io_context ioc;
};

const std::string kHttp1Ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A pooled connection the peer closed while it sat idle is replaced once,
// unseen by the caller; a fresh connection that closes is a failure.
TEST_F(Http1ClientTest, PooledConnectionClosedByThePeerIsRetriedOnce) {
  Http1ScriptedPeer peer([](tcp::socket& s, size_t i) {
    std::string buf;
    if (!Http1ScriptedPeer::read_request(s, buf)) return;
    if (i < 2) asio::write(s, asio::buffer(kHttp1Ok));  // then closes without saying so
  });
  auto c = client();
  Http1Got first = fetch(c, peer.url());
  ASSERT_FALSE(first.error) << first.error->message;
  EXPECT_EQ(first.body, "ok");
  test::run(ioc, http1_sleep(50ms));  // the close has arrived
  Http1Got second = fetch(c, peer.url());
  ASSERT_FALSE(second.error) << second.error->message;
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(peer.accepted(), 2u);

  // The third connection closes without an answer: no second try.
  test::run(ioc, http1_sleep(50ms));
  Http1Got third = fetch(c, peer.url());  // on the closed pooled one, then a fresh one
  ASSERT_TRUE(third.error);
  EXPECT_EQ(third.error->kind, HttpError::Kind::Other);
  EXPECT_EQ(third.error->message, "connection closed before the response head");
  EXPECT_EQ(peer.accepted(), 3u);
}

// A request sent at most once reaches the peer once: a pooled connection
// that the peer closes after reading it is a failure, not a second send, and
// a pooled connection the peer closed while it sat idle is passed over
// before anything is sent on it.
TEST_F(Http1ClientTest, AnAtMostOnceRequestIsNeverSentTwice) {
  std::atomic<size_t> requests{0};
  Http1ScriptedPeer peer([&](tcp::socket& s, size_t i) {
    std::string buf;
    if (!Http1ScriptedPeer::read_request(s, buf)) return;
    ++requests;
    asio::write(s, asio::buffer(kHttp1Ok));
    if (i != 0) return;  // closes without saying so
    // The first connection reads a second request and closes unanswered.
    if (Http1ScriptedPeer::read_request(s, buf)) ++requests;
  });
  auto c = client();
  Http1Got first = fetch(c, peer.url(), true);
  ASSERT_FALSE(first.error) << first.error->message;
  Http1Got unanswered = fetch(c, peer.url(), true);  // on the pooled connection
  ASSERT_TRUE(unanswered.error);
  EXPECT_EQ(unanswered.error->message, "connection closed before the response head");
  EXPECT_EQ(requests.load(), 2u);
  EXPECT_EQ(peer.accepted(), 1u);

  Http1Got fresh = fetch(c, peer.url(), true);
  ASSERT_FALSE(fresh.error) << fresh.error->message;
  test::run(ioc, http1_sleep(50ms));  // the close of the pooled connection has arrived
  Http1Got after_close = fetch(c, peer.url(), true);
  ASSERT_FALSE(after_close.error) << after_close.error->message;
  EXPECT_EQ(after_close.body, "ok");
  EXPECT_EQ(requests.load(), 4u);
  EXPECT_EQ(peer.accepted(), 3u);
}

// Chunked bodies cut at every kind of place: inside sizes, extensions, line
// ends, data and trailers. The connection is reused after each.
TEST_F(Http1ClientTest, ChunkedBodiesSplitAnywhere) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value\r\nhello\r\n"
      "1A\r\n, abcdefghijklmnopqrstuvwx\r\n"
      "0001\r\n!\r\n"
      "0\r\nX-Trailer: t\r\n\r\n";
  const std::string want = "hello, abcdefghijklmnopqrstuvwx!";
  std::vector<std::vector<std::string>> splits;
  splits.push_back({wire});
  std::vector<std::string> bytes;
  for (char ch : wire) bytes.emplace_back(1, ch);
  splits.push_back(bytes);
  for (size_t at : {wire.find("5;") + 1, wire.find("\r\nhello") + 1, wire.find("1A") + 1, wire.find("0\r\nX") + 2,
                    wire.size() - 3}) {
    splits.push_back({wire.substr(0, at), wire.substr(at)});
  }
  Http1ScriptedPeer peer([&](tcp::socket& s, size_t) {
    std::string buf;
    for (const auto& pieces : splits) {
      if (!Http1ScriptedPeer::read_request(s, buf)) return;
      Http1ScriptedPeer::write_pieces(s, pieces);
    }
    Http1ScriptedPeer::read_request(s, buf);
  });
  auto c = client();
  for (size_t i = 0; i < splits.size(); ++i) {
    Http1Got got = fetch(c, peer.url());
    ASSERT_FALSE(got.error) << i << ": " << got.error->message;
    EXPECT_EQ(got.body, want) << i;
  }
  EXPECT_EQ(peer.accepted(), 1u);
}

// A large body comes as chunks no larger than the read-ahead, each byte in
// exactly one of them, in order; joined they are the body.
TEST_F(Http1ClientTest, ALargeBodyArrivesAsBoundedChunks) {
  std::string body(5 * kHttpReadAhead + 123, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Http1ScriptedPeer peer([&](tcp::socket& s, size_t) {
    std::string buf;
    if (!Http1ScriptedPeer::read_request(s, buf)) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    Http1ScriptedPeer::write_pieces(s, {head, body.substr(0, 1000), body.substr(1000)});
  });
  auto c = client();
  auto chunks = test::run(ioc, [&]() -> asio::awaitable<HttpResult<std::vector<std::string>>> {
    HttpClientRequest req;
    req.url = peer.url();
    auto resp = co_await c->send(std::move(req));
    if (!resp.ok()) co_return resp.error();
    co_return co_await resp->body.read_chunks();
  }());
  ASSERT_TRUE(chunks.ok()) << chunks.error().message;
  EXPECT_GT(chunks->size(), 5u);
  for (const std::string& chunk : *chunks) {
    EXPECT_FALSE(chunk.empty());
    EXPECT_LE(chunk.size(), kHttpReadAhead);
  }
  EXPECT_EQ(join_chunks(std::move(*chunks)), body);
  EXPECT_EQ(join_chunks({"only"}), "only");
  EXPECT_EQ(join_chunks({}), "");
}

// A body handed out a byte at a time: gathered into chunks of up to the
// read-ahead, so that a trickling peer cannot make each byte cost a chunk.
class TricklingBody final : public detail::BodySource {
 public:
  explicit TricklingBody(size_t bytes) : left_(bytes) {}
  asio::awaitable<HttpResult<std::optional<std::string>>> next() override {
    if (left_ == 0) co_return std::optional<std::string>();
    --left_;
    co_return std::optional<std::string>(std::string(1, 'x'));
  }
  void drop() override { left_ = 0; }
  size_t buffered_bytes() const override { return 0; }

 private:
  size_t left_;
};

TEST_F(Http1ClientTest, TricklingBodyIsGatheredIntoFewChunks) {
  const size_t bytes = 2 * kHttpReadAhead + 10;
  HttpBody body(std::make_shared<TricklingBody>(bytes));
  auto chunks = test::run(ioc, body.read_chunks());
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ(join_chunks(std::move(*chunks)), std::string(bytes, 'x'));

  HttpBody capped(std::make_shared<TricklingBody>(100));
  auto over = test::run(ioc, capped.read_chunks(99));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind, HttpError::Kind::TooLarge);
  EXPECT_EQ(over.error().message, "response body larger than 99 bytes");
}

// A body handed out as the given pieces.
class PiecesBody final : public detail::BodySource {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<HttpResult<std::optional<std::string>>> next() override {
    if (next_ == pieces_.size()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(std::move(pieces_[next_++]));
  }
  void drop() override { next_ = pieces_.size(); }
  size_t buffered_bytes() const override { return 0; }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

// Every way of reading a whole body gives the same text, whether the length
// was announced (rightly, too low or too high) or not, and refuses the same
// body as too large; the mapped form grows past a huge page on its own.
TEST_F(Http1ClientTest, EveryWholeBodyReadGivesTheSameText) {
  std::vector<std::string> pieces;
  std::string whole;
  for (size_t size : {size_t{1}, size_t{7}, kHttpReadAhead, size_t{3} << 20, size_t{100}}) {
    std::string piece(size, '\0');
    for (size_t i = 0; i < size; ++i) piece[i] = static_cast<char>('a' + (whole.size() + i) % 26);
    whole += piece;
    pieces.push_back(std::move(piece));
  }
  const auto body = [&] { return HttpBody(std::make_shared<PiecesBody>(pieces)); };
  for (size_t announced : {size_t{0}, whole.size(), size_t{10}, whole.size() * 2}) {
    SCOPED_TRACE(announced);
    HttpBody a = body();
    auto text = test::run(ioc, a.read_all(kHttpMaxBody, announced));
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, whole);
    HttpBody b = body();
    auto mapped = test::run(ioc, b.read_all_mapped(kHttpMaxBody, announced));
    ASSERT_TRUE(mapped.ok());
    EXPECT_TRUE(mapped->view() == whole);

    for (size_t max : {whole.size() - 1, size_t{5}}) {
      HttpBody c = body();
      auto over = test::run(ioc, c.read_all(max, announced));
      ASSERT_FALSE(over.ok());
      EXPECT_EQ(over.error().kind, HttpError::Kind::TooLarge);
      HttpBody d = body();
      auto over_mapped = test::run(ioc, d.read_all_mapped(max, announced));
      ASSERT_FALSE(over_mapped.ok());
      EXPECT_EQ(over_mapped.error().message, over.error().message);
    }
  }
  HttpBody empty(std::make_shared<PiecesBody>(std::vector<std::string>{}));
  auto none = test::run(ioc, empty.read_all_mapped());
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// Without a length the body runs to the peer's close, and that connection
// is not pooled.
TEST_F(Http1ClientTest, BodyWithoutLengthEndsAtClose) {
  Http1ScriptedPeer peer([](tcp::socket& s, size_t i) {
    std::string buf;
    if (!Http1ScriptedPeer::read_request(s, buf)) return;
    const std::string version = i == 0 ? "HTTP/1.1" : "HTTP/1.0";
    Http1ScriptedPeer::write_pieces(s, {version + " 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst ", "second ",
                                        std::string(100'000, 'z')});
  });
  auto c = client();
  for (int i = 0; i < 2; ++i) {
    Http1Got got = fetch(c, peer.url());
    ASSERT_FALSE(got.error) << got.error->message;
    EXPECT_EQ(got.body, "first second " + std::string(100'000, 'z'));
  }
  EXPECT_EQ(peer.accepted(), 2u);
}

TEST_F(Http1ClientTest, ResponseHeadIsCappedAt64KiB) {
  Http1ScriptedPeer peer([](tcp::socket& s, size_t i) {
    std::string buf;
    if (!Http1ScriptedPeer::read_request(s, buf)) return;
    const size_t filler = i == 0 ? 60'000 : 70'000;
    const std::string head = "HTTP/1.1 100 Continue\r\nX-Interim: " + std::string(filler, 'c') + "\r\n\r\n" +
                             "HTTP/1.1 200 OK\r\nX-Big: " + std::string(filler, 'h') + "\r\nContent-Length: 2\r\n\r\nok";
    boost::system::error_code ec;
    asio::write(s, asio::buffer(head), ec);
    Http1ScriptedPeer::read_request(s, buf);
  });
  auto c = client();
  Http1Got fits = fetch(c, peer.url());
  ASSERT_FALSE(fits.error) << fits.error->message;
  EXPECT_EQ(fits.body, "ok");
  // Each head counts on its own, an interim one (skipped) apart.
  Http1Got big = fetch(c, peer.url());
  ASSERT_TRUE(big.error);
  EXPECT_EQ(*big.error, (HttpError{HttpError::Kind::Other, "response head larger than 65536 bytes"}));
}

// Idle connections past the pool's idle time-out are closed, not reused.
TEST_F(Http1ClientTest, IdleConnectionsExpire) {
  std::atomic<int> closed_by_client{0};
  Http1ScriptedPeer peer([&](tcp::socket& s, size_t) {
    std::string buf;
    while (Http1ScriptedPeer::read_request(s, buf)) asio::write(s, asio::buffer(kHttp1Ok));
    ++closed_by_client;
  });
  test::DrivenClock clock;
  auto c = client(1s);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(c, peer.url()).body, "ok");
  EXPECT_EQ(peer.accepted(), 1u);
  clock.advance(1100ms);
  EXPECT_EQ(fetch(c, peer.url()).body, "ok");
  EXPECT_EQ(peer.accepted(), 2u);
  EXPECT_EQ(closed_by_client.load(), 1);
}

}  // namespace
}  // namespace zelph
