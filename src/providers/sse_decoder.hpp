// Server-sent-event decoding of streamed upstream answers: SseLineDecoder
// cuts bytes into event payloads (pure, no I/O), SseDecoder pulls the bytes
// from an HttpBody. Each object is used by one task at a time.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "providers/http_client.hpp"
#include "providers/http_types.hpp"

namespace zelph {

// Turns body bytes into payloads: the data lines of each finished event,
// joined by "\n". Lines end only at LF; trailing CR/LF runs are stripped;
// only lines starting with exactly "data:" count, their value without its
// leading White_Space; invalid UTF-8 becomes U+FFFD. An event ends at an
// empty line; an event without data lines yields nothing.
class SseLineDecoder {
 public:
  // Consumes one chunk (any split, also inside a character) and appends the
  // payloads it completed, in order, to `out`.
  void feed(std::string_view bytes, std::deque<std::string>& out);

  // Bytes of a line not yet ended by LF (dropped when the body ends).
  size_t pending_bytes() const { return buffer_.size(); }

 private:
  void line(std::string_view raw, std::deque<std::string>& out);
  std::string buffer_;
  std::vector<std::string> data_lines_;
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
  explicit SseDecoder(HttpBody body) : body_(std::move(body)) {}

  // The next payload; the body's read failure as one Error item (after every
  // payload completed before it); then the End, for ever. A last line or
  // event left unfinished when the body ends is dropped. All payloads of one
  // chunk are handed out before the body is read again. Suspends only on the
  // body's read, never blocks the thread.
  boost::asio::awaitable<SseItem> next();

 private:
  HttpBody body_;
  SseLineDecoder lines_;
  std::deque<std::string> queue_;
  bool ended_ = false;
};

}  // namespace zelph
