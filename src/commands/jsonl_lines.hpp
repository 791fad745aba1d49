// Reading the JSONL input files of the offline commands (label, decide-eval,
// warm, eval): one JSON value per line, read through a buffered reader so that a
// large file is never held whole. One reader per file, used by one thread at
// a time; reading blocks that thread (local file I/O only).
#pragma once

#include <boost/json/value.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"
#include "util/json_debug.hpp"

namespace zelph {

// The longest line an input file may hold, in bytes (its line feed not
// counted): a question file has no use for more, and a file without line
// feeds (a device such as /dev/zero, say) must not fill memory.
inline constexpr size_t kJsonlMaxLine = 64 * 1024 * 1024;

// One line of an input file with the JSON value it holds.
struct JsonlRecord {
  std::string line;
  boost::json::value value;
  size_t line_number = 0;  // 1-based, in the file
};

class JsonlLines {
 public:
  // Opens `path` for reading. Fails with the system's error text ("No such
  // file or directory (os error 2)") in the context "reading {path}". Lines
  // longer than `max_line` bytes end the reading.
  static Result<JsonlLines> open(const std::string& path, size_t max_line = kJsonlMaxLine);

  // The next line that is not blank (empty or Unicode white space only),
  // without its line feed and the carriage return before it; none at the end
  // of the file. Fails with the system's read error, with "stream did not
  // contain valid UTF-8" for a line that is not UTF-8, or with "line longer
  // than {} bytes" as soon as a line passes the limit (the rest of that line
  // is not read); each in the context "reading {path}", with " line {n}"
  // for the line's own faults.
  Result<std::optional<std::string>> next_line();

  // next_line, then parse_jsonl_value on it: the next non-blank line with
  // its value, none at the end of the file. Fails as either does; a JSON
  // error gives the file's line number ("... at line 40000 column 3") in
  // the context "reading {path}".
  Result<std::optional<JsonlRecord>> next_value();

  // The number of the line next_line returned last (1-based); 0 before.
  size_t line_number() const { return line_number_; }
  const std::string& path() const { return path_; }
  // "reading {path}": the context of this file's errors.
  std::string context() const { return "reading " + shown_value(path_); }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  JsonlLines(std::FILE* f, std::string path, size_t max_line)
      : file_(f), path_(std::move(path)), max_line_(max_line) {}
  std::unique_ptr<std::FILE, Closer> file_;
  std::string path_;
  size_t max_line_;
  size_t line_number_ = 0;
  std::string buffer_;
};

// Whether `line` is empty or holds only Unicode white space.
bool is_blank_line(std::string_view line);

// One JSON value from a whole line: blanks, tabs, carriage returns and line
// feeds may stand around it, nothing else. Fails with the JSON reader's
// message, whose position counts lines from `line_number`.
Result<boost::json::value> parse_jsonl_value(std::string_view line, size_t line_number = 1);

}  // namespace zelph
