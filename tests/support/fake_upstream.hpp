// A loopback HTTP/1.1 server that stands in for the model providers in
// client, server and load tests. It speaks Chat Completions, Responses,
// Embeddings and Anthropic Messages (plain and as server-sent events) with
// simple default answers, and plays scripted responses: a FIFO of canned
// responses, then an optional default. It records every request and counts
// connections. Runs on its own threads; every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelph::test {

struct CannedResponse {
  enum class End {
    Complete,  // finish the body; keep the connection unless `close`
    Cut,       // close the connection right after the given chunks
    Hang,      // keep the connection open, send nothing more, until the peer closes it
    Unanswered,  // read the request, then close the connection without writing anything
  };

  unsigned status = 200;
  // Sent as given. The status line carries a reason phrase of its own
  // ("Fake Reason") that clients must not show.
  std::vector<std::pair<std::string, std::string>> headers;
  // The body, in the pieces it is written in.
  std::vector<std::string> chunks;
  // Chunked transfer coding; otherwise a Content-Length.
  bool chunked = false;
  // Announce this Content-Length instead of the real one (with End::Cut: a
  // truncated body).
  std::optional<size_t> content_length;
  std::chrono::milliseconds delay_before_headers{0};
  std::chrono::milliseconds delay_between_chunks{0};
  End end = End::Complete;
  bool close = false;

  // A JSON body with the status.
  static CannedResponse json(unsigned status, std::string body);
  // A text/event-stream body, chunked, one "data: <payload>\n\n" event per
  // chunk.
  static CannedResponse sse(const std::vector<std::string>& payloads);
  // As sse, with an "event: <name>" line before each data line.
  static CannedResponse sse_events(const std::vector<std::pair<std::string, std::string>>& events);
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name, compared without letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class FakeUpstream {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) with `threads` threads.
  explicit FakeUpstream(unsigned threads = 1, uint16_t port = 0);
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Queues a response for the next request without one.
  void push(CannedResponse response);
  // Answer to requests when the queue is empty; none: the default of the
  // endpoint (chat completions, responses, embeddings, messages; 404 else).
  void set_default(std::optional<CannedResponse> response);

  std::vector<ReceivedRequest> requests() const;
  size_t request_count() const;
  size_t connections_accepted() const { return accepted_.load(); }
  size_t connections_closed() const { return closed_.load(); }
  // Body bytes whose write has completed, over all responses.
  uint64_t body_bytes_written() const { return body_written_.load(); }

  // Polls `pred` until it holds or `timeout` passes; returns its last value.
  static bool wait_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  struct Impl;
  // The response for a request: the queue, then the default, then the endpoint's.
  CannedResponse pick(const ReceivedRequest& req);
  void record(ReceivedRequest req);
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::deque<CannedResponse> queue_;               // guarded by mu_
  std::optional<CannedResponse> default_;          // guarded by mu_
  std::vector<ReceivedRequest> requests_;          // guarded by mu_
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> closed_{0};
  std::atomic<uint64_t> body_written_{0};
};

// The answer of the fake's built-in endpoints, for tests that check it.
CannedResponse default_response(const ReceivedRequest& req);

}  // namespace zelph::test
