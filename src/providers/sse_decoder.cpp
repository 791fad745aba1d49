/*
 * Cuts response bytes into lines and gathers their data values until an empty line completes an
 * event, whose joined payload goes into a queue. SseDecoder::next serves that queue first and
 * reads another chunk only when it is empty and neither a failure nor the end is pending. A passed
 * limit is final: the line decoder drops what it held and refuses further bytes.
 */
#include "providers/sse_decoder.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace zelph {

bool SseLineDecoder::feed(std::string_view bytes, std::deque<std::string>& out) {
  if (!failure_.empty()) return false;
  // Only the new bytes can hold the next LF: the buffer never keeps one.
  size_t scan = buffer_.size();
  buffer_.append(bytes);
  size_t start = 0;
  bool ok = true;
  for (;;) {
    const size_t lf = buffer_.find('\n', scan);
    if (lf == std::string::npos) break;
    // A CR counts towards the limit but the LF does not; a line of exactly the limit passes.
    if (lf - start > limits_.line) {
      ok = false;
      break;
    }
    // On false, fail() has already emptied buffer_, so start and scan no longer fit it.
    if (!line(std::string_view(buffer_).substr(start, lf + 1 - start), out)) return false;
    start = lf + 1;
    scan = start;
  }
  // The unfinished tail is measured too, or a body without line feeds would grow buffer_ from
  // chunk to chunk.
  if (!ok || buffer_.size() - start > limits_.line) {
    fail(fmt::format("event stream line longer than {} bytes", limits_.line));
    return false;
  }
  buffer_.erase(0, start);
  return true;
}

// The text must not be empty, since feed() takes an empty failure_ for a working decoder.
void SseLineDecoder::fail(std::string text) {
  failure_ = std::move(text);
  buffer_ = std::string();
  data_lines_ = std::vector<std::string>();
  event_bytes_ = 0;
}

bool SseLineDecoder::line(std::string_view raw, std::deque<std::string>& out) {
  // LF cannot occur inside a multi-byte sequence, so a whole line decodes the
  // same however the body was split.
  std::string text = utf8_lossy(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) {
    // Tests the number of lines, not bytes: a lone "data:" still yields an empty payload.
    if (data_lines_.empty()) return true;
    std::string joined = std::move(data_lines_.front());
    for (size_t i = 1; i < data_lines_.size(); ++i) {
      joined += '\n';
      joined += data_lines_[i];
    }
    data_lines_.clear();
    event_bytes_ = 0;
    out.push_back(std::move(joined));
    return true;
  }
  if (text.compare(0, 5, "data:") != 0 || text.size() < 5) return true;
  std::string_view value = std::string_view(text).substr(5);
  while (size_t n = white_space_len(value)) value.remove_prefix(n);
  // The extra byte is the joining LF: "ab" then "cd" count 2 + 3 = 5, the size of "ab\ncd".
  const size_t added = value.size() + (data_lines_.empty() ? 0 : 1);
  // event_bytes_ never exceeds the limit, so this subtraction cannot wrap.
  if (added > limits_.event - event_bytes_) {
    fail(fmt::format("event stream event larger than {} bytes", limits_.event));
    return false;
  }
  event_bytes_ += added;
  data_lines_.emplace_back(value);
  return true;
}

boost::asio::awaitable<SseItem> SseDecoder::next() {
  for (;;) {
    if (!queue_.empty()) {
      SseItem item = SseItem::data(std::move(queue_.front()));
      queue_.pop_front();
      co_return item;
    }
    if (failed_) {
      ended_ = true;
      HttpError e = std::move(*failed_);
      failed_.reset();
      co_return SseItem::failure(std::move(e));
    }
    if (ended_) co_return SseItem::end();
    auto chunk = co_await body_.next();
    if (!chunk.ok()) co_return SseItem::failure(std::move(chunk).error());
    if (!chunk->has_value()) {
      ended_ = true;
      co_return SseItem::end();
    }
    if (!lines_.feed(**chunk, queue_)) {
      // Nothing more of this body is wanted: dropping it ends the transfer.
      body_ = HttpBody();
      // Only recorded here, because this chunk may have queued payloads that the next rounds must
      // hand out first.
      failed_ = HttpError{HttpError::Kind::TooLarge, lines_.failure()};
    }
  }
}

}  // namespace zelph
