#include "support/fake_upstream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include <thread>

#include "util/text.hpp"
#include "util/timer.hpp"

namespace zelph::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The body is a single chunk, so delay_between_chunks cannot split it: pauses fall only before the
// second and later chunks.
CannedResponse CannedResponse::json(unsigned status, std::string body) {
  CannedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {std::move(body)};
  return r;
}

// Each payload becomes one event and one element of chunks, so a delay between chunks falls
// between whole events. A payload must be a single line, since only its start gets the "data: "
// prefix: "[DONE]" goes out as "data: [DONE]" and a blank line.
CannedResponse CannedResponse::sse(const std::vector<std::string>& payloads) {
  CannedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunked = true;
  for (const auto& p : payloads) r.chunks.push_back("data: " + p + "\n\n");
  return r;
}

CannedResponse CannedResponse::sse_events(const std::vector<std::pair<std::string, std::string>>& events) {
  CannedResponse r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunked = true;
  for (const auto& [name, data] : events) r.chunks.push_back("event: " + name + "\ndata: " + data + "\n\n");
  return r;
}

// Compares names without regard to case and returns the first match in the order received, so a
// repeated header yields its first value.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  const std::string want = ascii_lower(name);
  for (const auto& [n, v] : headers) {
    if (ascii_lower(n) == want) return v;
  }
  return std::nullopt;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Shared by the streamed and the plain chat answer, so both report the same usage (10 + 7 = 17).
constexpr std::string_view kUsageChat = R"({"prompt_tokens":10,"completion_tokens":7,"total_tokens":17})";

}  // namespace

// Chooses by the end of the path once the query is cut off, so "/v1/chat/completions?x=1" still
// matches. Streaming is found by searching the body's text for two spellings only, with one space
// or none after the colon; any other spacing gets the plain answer.
CannedResponse default_response(const ReceivedRequest& req) {
  std::string_view path = req.target;
  if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  const bool stream = req.body.find("\"stream\":true") != std::string::npos ||
                      req.body.find("\"stream\": true") != std::string::npos;
  if (ends_with(path, "/chat/completions")) {
    if (!stream) {
      // This string goes through fmt, so its literal braces are doubled; the raw strings passed on
      // without fmt::format keep single ones.
      return CannedResponse::json(
          200, fmt::format(R"({{"id":"chatcmpl-fake","object":"chat.completion","model":"fake","choices":[{{"index":0,"message":{{"role":"assistant","content":"Hello from the fake upstream."}},"finish_reason":"stop"}}],"usage":{}}})",
                           kUsageChat));
    }
    // The usage comes in a chunk of its own with empty choices, after the finish_reason and before
    // [DONE], whether or not the request asked for it.
    return CannedResponse::sse({
        R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"Hello"},"finish_reason":null}]})",
        R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":" from the fake upstream."},"finish_reason":null}]})",
        R"({"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
        fmt::format(R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","choices":[],"usage":{}}})", kUsageChat),
        "[DONE]",
    });
  }
  if (ends_with(path, "/responses")) {
    constexpr std::string_view kResponse =
        R"({"id":"resp_fake","object":"response","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Hello from the fake upstream."}]}],"usage":{"input_tokens":10,"output_tokens":7}})";
    if (!stream) return CannedResponse::json(200, std::string(kResponse));
    // The two deltas join to the text of the plain answer, and the last event wraps that same
    // response object, usage included.
    return CannedResponse::sse_events({
        {"response.output_text.delta", R"({"type":"response.output_text.delta","output_index":0,"delta":"Hello"})"},
        {"response.output_text.delta",
         R"({"type":"response.output_text.delta","output_index":0,"delta":" from the fake upstream."})"},
        {"response.completed", fmt::format(R"({{"type":"response.completed","response":{}}})", kResponse)},
    });
  }
  if (ends_with(path, "/embeddings")) {
    // One vector of three numbers, however many inputs the request holds; the stream flag plays no
    // part here.
    return CannedResponse::json(
        200,
        R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.1,0.2,0.3]}],"model":"fake","usage":{"prompt_tokens":3,"total_tokens":3}})");
  }
  if (ends_with(path, "/v1/messages")) {
    if (!stream) {
      return CannedResponse::json(
          200,
          R"({"id":"msg_fake","type":"message","role":"assistant","model":"fake","content":[{"type":"text","text":"Hello from the fake upstream."}],"stop_reason":"end_turn","usage":{"input_tokens":10,"output_tokens":7}})");
    }
    // Output tokens appear twice: 1 at the start and 7 in message_delta. The later figure replaces
    // the earlier one and equals the plain answer's 7; a reader that added them would get 8.
    return CannedResponse::sse_events({
        {"message_start",
         R"({"type":"message_start","message":{"id":"msg_fake","type":"message","role":"assistant","content":[],"usage":{"input_tokens":10,"output_tokens":1}}})"},
        {"content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"},
        {"content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})"},
        {"content_block_delta",
         R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" from the fake upstream."}})"},
        {"content_block_stop", R"({"type":"content_block_stop","index":0})"},
        {"message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":7}})"},
        {"message_stop", R"({"type":"message_stop"})"},
    });
  }
  return CannedResponse::json(404, R"({"error":{"message":"no such endpoint on the fake upstream"}})");
}

// The acceptor is declared after the io_context it uses, so it is destroyed first. The threads
// must be joined before an Impl is destroyed, as destroying a joinable std::thread ends the
// process.
struct FakeUpstream::Impl {
  explicit Impl(FakeUpstream& o) : owner(o), acceptor(ioc) {}

  FakeUpstream& owner;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // as_tuple delivers errors as values. An aborted accept or a closed acceptor ends the loop;
      // after any other error it accepts again.
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        continue;
      }
      ++owner.accepted_;
      // Without this, small writes such as single delayed chunks could be held back until earlier
      // data is acknowledged.
      sock.set_option(tcp::no_delay(true));
      // Each connection on a strand of its own: its races (a delay against
      // the peer closing) cancel from whichever thread completes first.
      asio::co_spawn(asio::make_strand(ioc), session(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      // A parser takes one message only, so each request gets a new one, while buf lives as long
      // as the connection because it may already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      // 268,435,456 bytes, far above Beast's default for requests; a larger body fails the read
      // and ends the connection unanswered.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
      auto& msg = parser.get();
      ReceivedRequest req;
      req.method = std::string(msg.method_string());
      req.target = std::string(msg.target());
      for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      req.body = msg.body();
      const bool keep_alive = msg.keep_alive();
      // Picked first, because record takes the request by move. Recorded before the answer is
      // written, so a client that has its answer can already find its request in requests();
      // delayed and unanswered requests are recorded too.
      CannedResponse resp = owner.pick(req);
      owner.record(std::move(req));
      const bool keep = co_await respond(sock, resp);
      if (!keep || !keep_alive) break;
    }
    // Counted before the socket is shut down, so a client that sees this close finds it counted
    // already.
    ++owner.closed_;
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Waits for `d`, or less when the peer closes the connection meanwhile
  // (then false), so a client that gives up is seen at once.
  asio::awaitable<bool> pause(tcp::socket& sock, std::chrono::milliseconds d) {
    using namespace asio::experimental::awaitable_operators;
    Timer t(co_await asio::this_coro::executor, d);
    // A peeking receive, not async_wait: with Boost 1.81 a socket async_wait
    // cancelled by the timer's win now and then never completed, and the
    // whole response hung.
    char peeked;
    // With as_tuple neither side throws, so whichever finishes first wins, even with an error, and
    // the other is cancelled. Index 0 is the timer.
    auto r = co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                       sock.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                                          asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) co_return true;
    // Readable: either the peer closed, or it sent more (a pipelined request,
    // which stays in the socket for the next read).
    char probe;
    boost::system::error_code ec;
    // Looks again, since the race's own result is not read. The peer's close shows as an error or
    // zero bytes, and peeking leaves real data in place.
    const size_t n = sock.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec);
    if (ec || n == 0) co_return false;
    // The delay starts afresh: with 200 ms and bytes arriving after 150 ms, the wait is 350 ms in
    // all. The peer's closing is not watched during this second wait.
    t.expires_after(d);  // keep it simple: wait the delay out in full
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }

  // Writes the response; true when the connection may serve another request.
  asio::awaitable<bool> respond(tcp::socket& sock, const CannedResponse& r) {
    // Checked before the delay, so the connection closes without a byte and without waiting.
    if (r.end == CannedResponse::End::Unanswered) co_return false;
    if (r.delay_before_headers.count() > 0 && !co_await pause(sock, r.delay_before_headers)) co_return false;
    // Body bytes without chunk framing: the default Content-Length, and what the single-write path
    // adds to body_written_.
    size_t total = 0;
    for (const auto& c : r.chunks) total += c.size();
    std::string head = fmt::format("HTTP/1.1 {} Fake Reason\r\n", r.status);
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (r.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      // A content_length set by the test wins over the real size: declaring 100 and sending 40
      // with End::Cut leaves the client 60 bytes short when the connection closes.
      head += fmt::format("Content-Length: {}\r\n", r.content_length.value_or(total));
    }
    if (r.close) head += "Connection: close\r\n";
    head += "\r\n";

    // The size is in hex, so 26 bytes are framed as "1a". An empty chunk would be framed exactly
    // like the end of the body, which is why both write paths skip empty ones.
    auto frame = [&](const std::string& c) {
      return r.chunked ? fmt::format("{:x}\r\n{}\r\n", c.size(), c) : c;
    };
    const bool one_write = r.delay_between_chunks.count() == 0;
    if (one_write) {
      std::string all = std::move(head);
      for (const auto& c : r.chunks) {
        if (!c.empty()) all += frame(c);
      }
      // Cut and Hang leave out the final zero chunk, so the client can tell that a chunked body is
      // incomplete.
      if (r.end == CannedResponse::End::Complete && r.chunked) all += "0\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(all), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return false;
      owner.body_written_ += total;
    } else {
      auto [ec, n] = co_await asio::async_write(sock, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return false;
      for (size_t i = 0; i < r.chunks.size(); ++i) {
        // The pause comes before the test for an empty chunk, so an empty chunk adds waiting time
        // only: with {"a", "", "b"} and 100 ms, "b" follows "a" after 200 ms. The first chunk goes
        // out without a pause.
        if (i > 0 && !co_await pause(sock, r.delay_between_chunks)) co_return false;
        if (r.chunks[i].empty()) continue;
        std::string data = frame(r.chunks[i]);
        auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) co_return false;
        // Added chunk by chunk, so the count shows how far the body got when a client leaves
        // early.
        owner.body_written_ += r.chunks[i].size();
      }
      if (r.end == CannedResponse::End::Complete && r.chunked) {
        auto [tec, tn] =
            co_await asio::async_write(sock, asio::buffer(std::string_view("0\r\n\r\n")), asio::as_tuple(asio::use_awaitable));
        (void)tn;
        if (tec) co_return false;
      }
    }
    switch (r.end) {
      case CannedResponse::End::Complete:
        co_return !r.close;
      case CannedResponse::End::Cut:
      case CannedResponse::End::Unanswered:
        co_return false;
      // Holds the connection open and discards whatever the client sends, a further request
      // included, until the read fails, for example because the client closed.
      case CannedResponse::End::Hang: {
        char sink[4096];
        for (;;) {
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
          (void)n;
          if (ec) co_return false;
        }
      }
    }
    co_return false;
  }
};

// Port 0 lets the kernel choose, and the real port is read back after binding. The socket listens
// before the constructor returns, so a client may connect at once.
FakeUpstream::FakeUpstream(unsigned threads, uint16_t port) : impl_(std::make_unique<Impl>(*this)) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before the threads start: run() returns immediately on an io_context that has no work.
  asio::co_spawn(asio::make_strand(impl_->ioc), impl_->accept_loop(), asio::detached);
  if (threads == 0) threads = 1;
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

// Stopping abandons sessions in the middle of an answer. The joins must come before any member
// goes, because the sessions use the queue, the counters and the mutex through owner.
FakeUpstream::~FakeUpstream() {
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

std::string FakeUpstream::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Each pushed answer serves one request, first in, first out, whichever connection that request
// comes on.
void FakeUpstream::push(CannedResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(response));
}

// nullopt brings back the answers built from the request's path.
void FakeUpstream::set_default(std::optional<CannedResponse> response) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(response);
}

std::vector<ReceivedRequest> FakeUpstream::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t FakeUpstream::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// Pushed answers come first, then the default, which is copied and stays for later requests. The
// lock is released before default_response, which reads only the request.
CannedResponse FakeUpstream::pick(const ReceivedRequest& req) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!queue_.empty()) {
      CannedResponse r = std::move(queue_.front());
      queue_.pop_front();
      return r;
    }
    if (default_) return *default_;
  }
  return default_response(req);
}

void FakeUpstream::record(ReceivedRequest req) {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.push_back(std::move(req));
}

// Polls every 5 ms against real time, not driven time. It holds no lock, so pred may call
// requests() or request_count(), and pred gets one last try at the deadline.
bool FakeUpstream::wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace zelph::test
