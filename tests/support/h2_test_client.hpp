// A small blocking HTTP/2 client (cleartext, prior knowledge) for tests of
// the gateway's own server, built on nghttp2's client session: several
// streams on one connection, stream resets, GOAWAY seen. Every wait gives up
// after ten seconds, so a broken server fails a test instead of hanging it.
// One test thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_test_client.hpp"

namespace zelph::test {

struct H2Reply {
  unsigned status = 0;
  // In arrival order; pseudo-headers left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> data_frames;  // the body as its DATA frames carried it
  bool ended = false;                    // the server ended its side
  bool closed = false;                   // the stream is closed
  uint32_t error_code = 0;               // of the close (0: no error)

  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_names() const;
};

class H2TestClient {
 public:
  // Connects to `ipv4`:`port` (an address literal) and sends the preface and
  // SETTINGS; throws when it cannot.
  explicit H2TestClient(uint16_t port, std::string_view ipv4 = "127.0.0.1");
  ~H2TestClient();
  H2TestClient(const H2TestClient&) = delete;
  H2TestClient& operator=(const H2TestClient&) = delete;

  // Opens a stream (":authority" 127.0.0.1 unless `headers` give one,
  // ":scheme" http); a body, when
  // given, follows as DATA. Returns the stream id. Nothing is sent before the
  // next pump.
  int32_t submit(std::string_view method, std::string_view path, const Headers& headers = {},
                 std::optional<std::string> body = std::nullopt);
  // Opens a stream whose body starts with `first_part` and then never goes
  // on nor ends (give "content-length" in `headers` to announce more).
  int32_t submit_unfinished(std::string_view method, std::string_view path, const Headers& headers,
                            std::string first_part);
  // Pumps until the stream is closed; throws after ten seconds.
  const H2Reply& reply(int32_t id);
  H2Reply request(std::string_view method, std::string_view path, const Headers& headers = {},
                  std::optional<std::string> body = std::nullopt);
  // What has arrived so far on the stream.
  const H2Reply& stream(int32_t id) const;

  // Sends and receives until `cond` holds; false when ten seconds pass or the
  // server closes the connection first.
  bool pump_until(const std::function<bool()>& cond);
  // Resets the stream (CANCEL) and sends it at once.
  void reset(int32_t id);

  bool goaway_received() const { return goaway_; }
  int32_t goaway_last_stream_id() const { return goaway_last_; }
  // True when the server closes the connection within ten seconds.
  bool closed_by_server();
  void close();

  struct Impl;

 private:
  void pump_once(int timeout_ms);
  void flush();

  std::unique_ptr<Impl> impl_;
  bool goaway_ = false;
  int32_t goaway_last_ = -1;
};

}  // namespace zelph::test
