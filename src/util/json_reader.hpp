// Strict pull reader over untrusted JSON text: a cursor with line and column,
// the fixed syntax and data messages, a nesting bound of 127 levels, and
// capture of whole values as Boost.JSON values. Per-record readers are built
// on it with the helpers of json_record.hpp. One reader per text, used by one
// thread at a time.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace boost::json {
class value_stack;
}  // namespace boost::json

namespace zelph {

// Syntax (and premature end) failures make the text malformed JSON; data
// failures are well-formed JSON that does not fit the record.
enum class JsonErrorKind { Syntax, Eof, Data };

// The first failure of a reader, with what a caller needs to report it.
struct JsonFailure {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;  // bare message, e.g. "missing field `messages`"
  std::string path;     // "zelphgw.context[0]"; empty for the top-level value
  size_t line = 0;      // 1-based; 0 when the reader gives no positions
  size_t column = 0;    // bytes since the last line feed

  bool is_data() const { return kind == JsonErrorKind::Data; }
  // message + " at line {} column {}" (just the message without a position).
  std::string text() const;
  // "path: " + text(), or text() when the path is empty.
  std::string detail() const;
};

// A number token as read: kept apart as the three kinds of the text.
struct JsonNumber {
  enum class Kind { U64, I64, F64 };
  Kind kind = Kind::U64;
  uint64_t u = 0;         // Kind::U64: a non-negative integer that fits
  int64_t i = 0;          // Kind::I64: a negative integer that fits
  double f = 0;           // Kind::F64: fraction, exponent, -0 or out of integer range
  std::string_view text;  // the exact source text of the number
};

// "integer `5`", "integer `-1`", "floating point `1024.0`" (floats by their
// shortest text, exponent without a plus sign: 1e16, 1e-7).
std::string describe_json_number(const JsonNumber& n);

enum class JsonTrailing {
  Ignore,          // request bodies: whatever follows the value is not examined
  WhitespaceOnly,  // files: only white space may follow ("trailing characters")
};

struct JsonReaderOptions {
  JsonTrailing trailing = JsonTrailing::WhitespaceOnly;
  bool positions = true;         // " at line {} column {}" on every message
  // The number of the text's first line in positions: a text cut from a
  // larger file (one line of a JSONL file) reports the file's line.
  size_t first_line = 1;
  bool path_in_message = false;  // prefix "path: " in the Error's message
  // Nesting levels allowed, the top-level value counting as the first. Texts
  // from outside keep the default; texts the system wrote itself may nest
  // deeper than what it read.
  int max_nesting = 127;
};

class JsonReader {
 public:
  // Nesting levels allowed, the top-level value counting as the first.
  static constexpr int kMaxNesting = JsonReaderOptions{}.max_nesting;

  // `text` must outlive the reader.
  explicit JsonReader(std::string_view text, JsonReaderOptions options = {});

  // A reader over the compact text of an already-parsed value; its messages
  // carry no position (the value has no source text).
  static JsonReader over_value_text(std::string_view compact_text);

  // ---- cursor ----
  // Skips JSON white space (blank, tab, line feed, carriage return) and
  // returns the next byte, or -1 at the end of the text. Never fails.
  int peek() {
    if (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ') return c;
    }
    return peek_after_blanks();
  }
  // Consumes the byte that `peek` returned.
  void eat() { ++pos_; }
  size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

  // ---- errors ----
  // Each records the failure (see `failure`) and returns it as an Error.
  // `error` reports at the current offset, `peek_error` one byte further
  // (clamped to the end), which is where the problem byte stands.
  Error error(JsonErrorKind kind, std::string message);
  Error peek_error(JsonErrorKind kind, std::string message);
  // A data error at the current offset.
  Error data_error(std::string message) { return error(JsonErrorKind::Data, std::move(message)); }
  // Consumes the value at the cursor when it is a scalar and returns
  // "invalid type: {found}, expected {expected}" (or the syntax error met
  // while consuming it); "expected value" when no value starts here.
  Error invalid_type_here(std::string_view expected);
  // The last failure recorded; kind Syntax with an empty message when none.
  const JsonFailure& failure() const { return failure_; }
  bool failed() const { return failed_; }

  // ---- scalars (the cursor stands on the first byte, as `peek` returned) ----
  // Reads a string ('"' at the cursor) with its escapes resolved.
  Result<std::string> parse_string();
  Result<void> parse_string_into(std::string& out);
  // Reads a number ('-' or a digit at the cursor).
  Result<JsonNumber> parse_number();
  // Consumes the rest of a literal after its first byte, e.g. "ull".
  Result<void> parse_ident(std::string_view rest);
  // True (null consumed) when the next value is null; false otherwise.
  Result<bool> take_null();

  // ---- containers ----
  // '[' or '{' at the cursor: checks the nesting bound and consumes it.
  Result<void> begin_array();
  Result<void> begin_object();
  // Before each element: true when one follows (cursor on it), false when
  // ']' stands next (not consumed). `first` starts true.
  Result<bool> next_element(bool& first);
  // After the last element read: consumes ']' or fails ("trailing
  // characters" for a further element, "trailing comma", ...).
  Result<void> end_array();
  // Before each member: true with the cursor on the key's '"', false when
  // '}' stands next (not consumed).
  Result<bool> next_key(bool& first);
  // The colon between a key and its value.
  Result<void> member_colon();
  // After the last member: consumes '}' or fails.
  Result<void> end_object();
  // Closes a container level without consuming anything, for callers that
  // check the closing bracket themselves.
  void leave() { --nesting_; }

  // ---- whole values ----
  // Skips the value at the cursor. `with_path`: the members and elements
  // inside take their place in the path of a failure, as with read_value.
  Result<void> skip_value(bool with_path = false);
  // The value's memory comes from `storage` (the default resource when
  // none is given).
  Result<boost::json::value> read_value(boost::json::storage_ptr storage = {});

  // After the top-level value: applies the trailing rule of the options.
  Result<void> finish();

  // ---- reading a window of a longer input ----
  // Where the reader stands: restored by `reset_to`, which also forgets a
  // failure, so that a step that ran out of window can be tried again once
  // the window holds more.
  struct Mark {
    size_t pos = 0;
    int nesting = 0;
    size_t path_depth = 0;
  };
  Mark mark() const { return Mark{pos_, nesting_, path_depth_}; }
  void reset_to(const Mark& m);
  // The window is about to drop the current text's first `dropped` bytes:
  // counts their lines and columns, so that positions in messages still
  // count from the input's start. Called while that text is still valid,
  // before the bytes are dropped, and followed by `slide` with the same count.
  void count_dropped(size_t dropped);
  // The window moved on: `text` holds the input from the old text's offset
  // `dropped` on (the bytes kept first, then more). Offsets, marks taken
  // before included, shift by `dropped`. Nothing before `dropped` may be in
  // use. Reads nothing of the old text, which may be gone.
  void slide(std::string_view text, size_t dropped);

  // ---- path of the value being read, for messages ----
  void push_key(std::string_view key);
  void push_index(size_t index);
  void pop_path() { --path_depth_; }
  std::string path_text() const;

 private:
  struct PathSegment {
    enum class Kind : unsigned char { Index, Key, KeyInText };
    Kind kind = Kind::Index;
    std::string key;   // Kind::Key
    size_t index = 0;  // Kind::Index; Kind::KeyInText: offset of the key's quote
  };

  int peek_after_blanks();
  Error fail_at(size_t offset, JsonErrorKind kind, std::string message);
  // The Error of the failure recorded last.
  Error recorded_error() const;
  Result<void> parse_escape(std::string& out);
  Result<uint16_t> decode_hex_escape();
  // The rest of a string from the cursor on (opening quote consumed),
  // appended to `out`.
  Result<void> parse_string_rest(std::string& out);
  // A string ('"' at the cursor): a view of the source text when it holds no
  // escape, else of `scratch_`. False once a failure is recorded.
  bool scan_string(std::string_view& out);
  // scan_string for the strings a first look does not settle.
  bool scan_long_string(std::string_view& out);
  PathSegment& push_segment();
  void push_key_in_text(size_t quote_offset);
  bool read_into_stack(boost::json::value_stack& st, int first_byte);

  std::string_view text_;
  JsonReaderOptions options_;
  size_t pos_ = 0;
  // Line and column of text_[0] in the whole input (slide moves them).
  size_t base_line_ = 0;  // lines before text_[0]
  size_t base_column_ = 0;
  int nesting_ = 0;
  // The first `path_depth_` segments are the path; the ones beyond are kept
  // for the capacity of their keys.
  std::vector<PathSegment> path_;
  size_t path_depth_ = 0;
  // The last string read that held an escape.
  std::string scratch_;
  JsonFailure failure_;
  bool failed_ = false;
};

}  // namespace zelph
