/*
 * Turns asynchronous Boost.Asio and Beast operations into blocking calls. An I/O thread owned by
 * the client runs the io_context, while the test's thread starts each network operation and waits
 * on a future for its outcome. Received bytes that nobody has taken yet stay in one buffer shared
 * by the reading methods, so a read may deliver more than was asked for and the rest serves the
 * next call. A streamed answer is read in order: read_head first, then read_chunk until it gives
 * none.
 */
#include "support/http_test_client.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace zelph::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The deadline is a point in time set on the stream, not a limit per operation, so it is renewed
// before each operation; otherwise a later one would inherit the time already used up.
constexpr auto kHttpWait = std::chrono::seconds(10);

// Runs one operation started by `start` on the client's I/O thread and
// waits for it. Errors come back as values and are thrown on the test's own
// thread: an exception made on the I/O thread and handed over in a future is
// shared between the threads in a way ThreadSanitizer cannot follow.
template <typename Start>
std::pair<beast::error_code, size_t> run_op(Start start) {
  std::promise<std::pair<beast::error_code, size_t>> done;
  auto result = done.get_future();
  // The size defaults to 0 because a connect handler is called with the error code alone, while
  // reads and writes also pass a byte count.
  start([&done](beast::error_code ec, size_t n = 0) { done.set_value({ec, n}); });
  return result.get();
}

template <typename Start>
size_t checked(Start start) {
  auto [ec, n] = run_op(std::move(start));
  if (ec) throw boost::system::system_error(ec);
  return n;
}

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

template <typename Fields>
void copy_head(const Fields& fields, HttpReply& reply) {
  for (const auto& f : fields) reply.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
}

}  // namespace

// Gives the first match when a header repeats. The comparison is exact and stored names are in
// lower case, so `name` must be too.
std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

std::string request_text(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "host"; })) {
    out += "host: 127.0.0.1\r\n";
  }
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") out += "content-length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

struct HttpTestClient::Impl {
  asio::io_context ioc;
  // Keeps ioc.run() from returning while no operation is pending, as between two calls of the
  // test.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  // Declared last because members are constructed in order: the thread uses `ioc` as soon as it
  // starts.
  std::thread runner;

  Impl() : runner([this] { ioc.run(); }) {}
  ~Impl() {
    // The socket is closed on the I/O thread, where the handlers run. Once the guard is released,
    // run() returns when the remaining handlers are done, and the join keeps the members alive
    // until then.
    asio::post(ioc, [this] {
      beast::error_code ignored;
      stream.socket().close(ignored);
    });
    work.reset();
    runner.join();
  }

  std::string_view buffered() const {
    auto data = buffer.cdata();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  // Reads what arrives next into `buffer`; throws at the end of the stream.
  void read_more() {
    stream.expires_after(kHttpWait);
    // Offers room for up to 4096 bytes; only the n bytes that arrived are committed and become
    // readable.
    size_t n = checked([&](auto h) { stream.async_read_some(buffer.prepare(4096), std::move(h)); });
    buffer.commit(n);
  }

  // Returns exactly n bytes, reading more only while the buffer is short; anything beyond them
  // stays for the next call.
  std::string take(size_t n) {
    while (buffer.size() < n) read_more();
    std::string out(buffered().substr(0, n));
    buffer.consume(n);
    return out;
  }
};

HttpTestClient::HttpTestClient(uint16_t port, std::string_view host) : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
  impl_->stream.expires_after(kHttpWait);
  checked([&](auto h) { impl_->stream.async_connect(ep, std::move(h)); });
}

HttpTestClient::~HttpTestClient() = default;

void HttpTestClient::send(std::string_view raw) {
  impl_->stream.expires_after(kHttpWait);
  checked([&](auto h) { asio::async_write(impl_->stream, asio::buffer(raw), std::move(h)); });
}

HttpReply HttpTestClient::read_reply(bool head) {
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on body size, so that large answers can be read whole.
  parser.body_limit(boost::none);
  // An answer to HEAD may carry a content-length with no body behind it; without the skip the
  // parser would wait for those bytes.
  parser.skip(head);
  impl_->stream.expires_after(kHttpWait);
  checked([&](auto h) { http::async_read(impl_->stream, impl_->buffer, parser, std::move(h)); });
  HttpReply reply;
  reply.status = parser.get().result_int();
  copy_head(parser.get(), reply);
  reply.body = std::move(parser.get().body());
  return reply;
}

HttpReply HttpTestClient::request(std::string_view method, std::string_view target, const Headers& headers,
                                  std::string_view body) {
  send(request_text(method, target, headers, body));
  return read_reply(method == "HEAD");
}

HttpReply HttpTestClient::read_head() {
  // Takes the head alone out of the buffer, so body bytes that came with it remain for read_chunk.
  // Skipping the body lets the parser finish at the blank line.
  std::string head = read_until("\r\n\r\n");
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  beast::error_code ec;
  parser.put(asio::buffer(head), ec);
  if (ec) throw std::runtime_error("bad answer head: " + ec.message());
  HttpReply reply;
  reply.status = parser.get().result_int();
  copy_head(parser.get(), reply);
  return reply;
}

std::string HttpTestClient::read_until(std::string_view needle) {
  for (;;) {
    // Searches from the start of the buffer after each read, so a needle split between two reads
    // is still found.
    size_t at = impl_->buffered().find(needle);
    if (at != std::string_view::npos) return impl_->take(at + needle.size());
    impl_->read_more();
  }
}

std::optional<std::string> HttpTestClient::read_chunk() {
  std::string size_line = read_until("\r\n");
  // The size is hexadecimal and parsing stops at the first other character: "1a\r\n" gives 26, so
  // 28 bytes are taken with the closing line break, which is then cut off. For the last chunk,
  // "0\r\n", the same step consumes the final empty line before none is returned.
  size_t size = std::stoul(size_line, nullptr, 16);
  std::string data = impl_->take(size + 2);
  if (!data.ends_with("\r\n")) throw std::runtime_error("bad chunk: " + size_line + data);
  if (size == 0) return std::nullopt;
  data.resize(size);
  return data;
}

bool HttpTestClient::closed_by_server() {
  // Bytes already buffered count as something that arrived, so the answer is false without
  // waiting.
  if (impl_->buffer.size() > 0) return false;
  impl_->stream.expires_after(kHttpWait);
  char byte;
  auto [ec, n] = run_op([&](auto h) { impl_->stream.async_read_some(asio::buffer(&byte, 1), std::move(h)); });
  if (!ec) {
    // The probe has consumed a byte of the stream; it goes back into the buffer so that the next
    // read still sees it.
    impl_->buffer.commit(asio::buffer_copy(impl_->buffer.prepare(n), asio::buffer(&byte, n)));
    return false;
  }
  // A timeout means that the connection stayed open and silent; any other error counts as closed.
  return ec != beast::error::timeout;
}

// Closes on the I/O thread and waits until that is done. Errors are ignored, since shutdown also
// fails when the peer has already gone.
void HttpTestClient::close() {
  std::promise<void> done;
  asio::post(impl_->ioc, [impl = impl_.get(), &done] {
    beast::error_code ignored;
    impl->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    impl->stream.socket().close(ignored);
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace zelph::test
