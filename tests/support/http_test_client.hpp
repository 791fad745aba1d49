// A small blocking HTTP/1.1 client for tests of the gateway's own server: one
// connection, raw requests in, parsed answers (complete or chunked event
// streams) out. Every wait gives up after ten seconds, so a broken server
// fails a test instead of hanging it. One test thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelph::test {

struct HttpReply {
  unsigned status = 0;
  // In arrival order; names in lower case.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  // Every header name, in order.
  std::vector<std::string> header_names() const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// The text of a request: host (127.0.0.1, unless `headers` give one) and,
// when a body is given or the method is POST, content-length are added.
std::string request_text(std::string_view method, std::string_view target, const Headers& headers = {},
                         std::string_view body = {});

class HttpTestClient {
 public:
  // Connects to `host`:`port` (an address literal); throws when it cannot.
  explicit HttpTestClient(uint16_t port, std::string_view host = "127.0.0.1");
  ~HttpTestClient();
  HttpTestClient(const HttpTestClient&) = delete;
  HttpTestClient& operator=(const HttpTestClient&) = delete;

  void send(std::string_view raw);
  // One complete answer; `head` for the answer to HEAD (no body follows).
  HttpReply read_reply(bool head = false);
  HttpReply request(std::string_view method, std::string_view target, const Headers& headers = {},
                    std::string_view body = {});

  // The head of a streamed answer; then its chunks one by one, none after
  // the last chunk.
  HttpReply read_head();
  std::optional<std::string> read_chunk();
  // Raw bytes up to and including `needle` (from what is buffered first).
  std::string read_until(std::string_view needle);

  // True when the server has closed the connection (the next read ends the
  // stream or fails) before anything more arrives.
  bool closed_by_server();
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelph::test
