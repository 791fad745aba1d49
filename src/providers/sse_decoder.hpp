// Server-sent-event decoding of streamed upstream answers: SseLineDecoder
// cuts bytes into event payloads (pure, no I/O), SseDecoder pulls the bytes
// from an HttpBody. Each object is used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/http_client.hpp"
#include "providers/http_types.hpp"

namespace zelph {

// The most an event stream may hold back: one line not yet ended by its
// line feed, and the payload of one event not yet ended by its empty line.
inline constexpr size_t kSseMaxLine = 16 * 1024 * 1024;
inline constexpr size_t kSseMaxEvent = 16 * 1024 * 1024;

struct SseLimits {
  size_t line = kSseMaxLine;    // bytes of one line before its line feed
  size_t event = kSseMaxEvent;  // bytes of one event's payload (its joined data lines)
};

// Turns body bytes into payloads: the data lines of each finished event,
// joined by "\n". Lines end only at LF; trailing CR/LF runs are stripped;
// only lines starting with exactly "data:" count, their value without its
// leading White_Space; invalid UTF-8 becomes U+FFFD. An event ends at an
// empty line; an event without data lines yields nothing.
class SseLineDecoder {
 public:
  explicit SseLineDecoder(SseLimits limits = {}) : limits_(limits) {}

  // Consumes one chunk (any split, also inside a character) and appends the
  // payloads it completed, in order, to `out`. Returns false once a line or
  // an event has passed its limit: the payloads completed before that point
  // are in `out`, failure() says which limit, and every later feed is
  // ignored and returns false.
  bool feed(std::string_view bytes, std::deque<std::string>& out);

  // Why the decoder stopped ("event stream line longer than N bytes" or
  // "event stream event larger than N bytes"); empty while it has not.
  const std::string& failure() const { return failure_; }

  // Bytes of a line not yet ended by LF (dropped when the body ends).
  size_t pending_bytes() const { return buffer_.size(); }

 private:
  // False when the line's data value makes its event too large.
  bool line(std::string_view raw, std::deque<std::string>& out);
  void fail(std::string text);

  SseLimits limits_;
  std::string buffer_;
  std::vector<std::string> data_lines_;
  size_t event_bytes_ = 0;  // of data_lines_ joined
  std::string failure_;
};

// One item of an SseDecoder.
struct SseItem {
  enum class Kind { Payload, Error, End };
  Kind kind = Kind::End;
  std::string payload;  // Payload only
  HttpError error;      // Error only

  static SseItem data(std::string p) { return {Kind::Payload, std::move(p), {}}; }
  static SseItem failure(HttpError e) { return {Kind::Error, {}, std::move(e)}; }
  static SseItem end() { return {}; }
};

// Pulls payloads from a streamed response body. Owns the body: dropping the
// decoder drops the body, which ends the transfer.
class SseDecoder {
 public:
  explicit SseDecoder(HttpBody body, SseLimits limits = {}) : body_(std::move(body)), lines_(limits) {}

  // The next payload; the body's read failure as one Error item (after every
  // payload completed before it); then the End, for ever. A last line or
  // event left unfinished when the body ends is dropped. All payloads of one
  // chunk are handed out before the body is read again. A line or event past
  // its limit drops the body at once and becomes one Error item of kind
  // TooLarge, after the payloads completed before it. Suspends only on the
  // body's read, never blocks the thread.
  boost::asio::awaitable<SseItem> next();

 private:
  HttpBody body_;
  SseLineDecoder lines_;
  std::optional<HttpError> failed_;  // a limit passed; handed out after the queue
  std::deque<std::string> queue_;
  bool ended_ = false;
};

}  // namespace zelph
