#include "providers/sse_decoder.hpp"

#include "util/text.hpp"

namespace zelph {

void SseLineDecoder::feed(std::string_view bytes, std::deque<std::string>& out) {
  // Only the new bytes can hold the next LF: the buffer never keeps one.
  size_t scan = buffer_.size();
  buffer_.append(bytes);
  size_t start = 0;
  for (;;) {
    const size_t lf = buffer_.find('\n', scan);
    if (lf == std::string::npos) break;
    line(std::string_view(buffer_).substr(start, lf + 1 - start), out);
    start = lf + 1;
    scan = start;
  }
  buffer_.erase(0, start);
}

void SseLineDecoder::line(std::string_view raw, std::deque<std::string>& out) {
  // LF cannot occur inside a multi-byte sequence, so a whole line decodes the
  // same however the body was split.
  std::string text = utf8_lossy(raw);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
  if (text.empty()) {
    if (data_lines_.empty()) return;
    std::string joined = std::move(data_lines_.front());
    for (size_t i = 1; i < data_lines_.size(); ++i) {
      joined += '\n';
      joined += data_lines_[i];
    }
    data_lines_.clear();
    out.push_back(std::move(joined));
    return;
  }
  if (text.compare(0, 5, "data:") != 0 || text.size() < 5) return;
  std::string_view value = std::string_view(text).substr(5);
  while (size_t n = white_space_len(value)) value.remove_prefix(n);
  data_lines_.emplace_back(value);
}

boost::asio::awaitable<SseItem> SseDecoder::next() {
  for (;;) {
    if (!queue_.empty()) {
      SseItem item = SseItem::data(std::move(queue_.front()));
      queue_.pop_front();
      co_return item;
    }
    if (ended_) co_return SseItem::end();
    auto chunk = co_await body_.next();
    if (!chunk.ok()) co_return SseItem::failure(std::move(chunk).error());
    if (!chunk->has_value()) {
      ended_ = true;
      co_return SseItem::end();
    }
    lines_.feed(**chunk, queue_);
  }
}

}  // namespace zelph
