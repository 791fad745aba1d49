/*
 * Pulls a file byte by byte into one reused buffer and turns each non-blank line into text or a
 * parsed record. next_value relies on next_line for the text and the line number, then on
 * parse_jsonl_value, which numbers its errors from that line. Blank lines are skipped but still
 * counted, so reported positions match the file.
 */
#include "commands/jsonl_lines.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "util/json_reader.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// The buffered reader's block size.
constexpr size_t kJsonlReadBuffer = 8192;

}  // namespace

Result<JsonlLines> JsonlLines::open(const std::string& path, size_t max_line) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error(os_error_text(errno)).context("reading " + shown_value(path));
  // Must precede the first read on the stream; the null buffer leaves the allocation to stdio.
  std::setvbuf(f, nullptr, _IOFBF, kJsonlReadBuffer);
  return JsonlLines(f, path, max_line);
}

Result<std::optional<std::string>> JsonlLines::next_line() {
  std::FILE* f = file_.get();
  while (true) {
    buffer_.clear();
    bool any = false;
    errno = 0;
    int c = 0;
    ++line_number_;
    auto at_line = [this] { return fmt::format("{} line {}", context(), line_number_); };
    while ((c = getc_unlocked(f)) != EOF) {
      any = true;
      if (c == '\n') break;
      // Checked before the byte is stored: with a limit of 3, "abc" and its line feed pass, while
      // a fourth byte fails. A carriage return counts too.
      if (buffer_.size() >= max_line_) return Error(fmt::format("line longer than {} bytes", max_line_)).context(at_line());
      buffer_.push_back(static_cast<char>(c));
    }
    if (c == EOF) {
      if (std::ferror(f)) return Error(os_error_text(errno != 0 ? errno : EIO)).context(context());
      if (!any) {
        // No byte was read, so there was no line to count. A last line without a line feed has any
        // set and is returned normally.
        --line_number_;
        return std::optional<std::string>();
      }
    }
    if (!buffer_.empty() && buffer_.back() == '\r') buffer_.pop_back();
    if (!is_valid_utf8(buffer_)) return Error("stream did not contain valid UTF-8").context(at_line());
    if (is_blank_line(buffer_)) continue;
    return std::optional<std::string>(std::move(buffer_));
  }
}

bool is_blank_line(std::string_view line) {
  while (!line.empty()) {
    const size_t w = white_space_len(line);
    if (w == 0) return false;
    line.remove_prefix(w);
  }
  return true;
}

Result<boost::json::value> parse_jsonl_value(std::string_view line, size_t line_number) {
  JsonReaderOptions options;
  options.first_line = line_number;
  JsonReader reader(line, options);
  ZELPH_TRY_ASSIGN(boost::json::value value, reader.read_value());
  ZELPH_TRY(reader.finish());
  return value;
}

Result<std::optional<JsonlRecord>> JsonlLines::next_value() {
  Result<std::optional<std::string>> line = next_line();
  if (!line.ok()) return std::move(line).error();
  if (!line.value()) return std::optional<JsonlRecord>();
  Result<boost::json::value> parsed = parse_jsonl_value(*line.value(), line_number_);
  // Only the path is added, since the parse error already carries the line number.
  if (!parsed.ok()) return std::move(parsed).error().context(context());
  return std::optional<JsonlRecord>(JsonlRecord{std::move(*line.value()), std::move(parsed).value(), line_number_});
}

}  // namespace zelph
