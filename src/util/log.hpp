// Structured logging: events with a level, a target, a message and named
// fields, written one whole line per event to standard output. Thread-safe;
// any thread may log; an event below every level the filter lets through
// costs one atomic load. The process installs its subscriber once at start-up
// (init_logging); tests may swap in a capturing sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelph::log {

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };
inline constexpr int kNothingEnabled = 5;  // above every level

std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

// One named field of an event. Texts are written quoted, numbers and booleans
// as they are.
struct Field {
  using Value = std::variant<std::string, int64_t, uint64_t, double, bool>;
  std::string name;
  Value value;

  // A text longer than kMaxFieldBytes is cut (at a character boundary) and
  // ends with "…": a peer's 60 MB reply quoted in a warning must not become
  // a 60 MB line that the buffer then drops whole.
  static constexpr size_t kMaxFieldBytes = 16 * 1024;
  static std::string bounded(std::string_view v);

  Field(std::string_view n, std::string_view v) : name(n), value(bounded(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(bounded(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(bounded(v)) {}
  Field(std::string_view n, bool v) : name(n), value(v) {}
  Field(std::string_view n, double v) : name(n), value(v) {}
  Field(std::string_view n, float v) : name(n), value(static_cast<double>(v)) {}
  template <typename I, typename = std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>>
  Field(std::string_view n, I v)
      : name(n), value(std::is_signed_v<I> ? Value(static_cast<int64_t>(v)) : Value(static_cast<uint64_t>(v))) {}

  // The field's value as written in a line (texts quoted and escaped).
  std::string value_text() const;
};

struct Record {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
};

// Which events pass: comma-separated directives, each a bare level ("debug")
// or `target=level`. A target directive covers the target and its "::"
// descendants; the most specific matching directive decides. With no
// directives at all only errors pass.
class Filter {
 public:
  // None when any directive fails to parse.
  static std::optional<Filter> parse(std::string_view spec);
  static Filter info();
  bool enabled(Level level, std::string_view target) const;
  // The lowest level (as an int) that passes for some target;
  // kNothingEnabled when none does.
  int lowest_enabled() const;

 private:
  struct Directive {
    std::string target;              // empty: applies to every target
    std::optional<Level> min_level;  // none: "off"
  };
  std::vector<Directive> directives_;
};

// Where lines go. `write` and `flush` may be called from many threads at
// once. A sink may buffer lines; `flush` hands them on.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  // One event as logged, before any record of it is built; by default it
  // becomes a Record for write(). A sink that only needs the line writes it
  // from these.
  virtual void write_event(Level level, std::string_view target, std::string_view message,
                           std::initializer_list<Field> fields);
  virtual void flush() {}
};

// Formats one event as a line (no trailing line feed).
std::string format_line(const Record& record, bool colour, int64_t wall_ms);

// The bytes of lines that may wait for standard output.
inline constexpr size_t kStdoutBufferBytes = size_t{4} << 20;

// A sink whose lines wait in a buffer of at most `capacity` bytes that only
// the sink's own thread writes to `out`, within a fraction of a second, so a
// logging thread never waits for the output. A line that finds the buffer
// full is dropped and counted; the count follows as a WARN line "log lines
// dropped" with the field `dropped` once the output takes lines again.
// Destroying the sink writes what is left (and waits for `out` to take it).
std::shared_ptr<Sink> make_buffered_sink(std::FILE* out, bool colour, size_t capacity);

// Reads NO_COLOR and ZELPHGW_LOG once and installs the stdout subscriber, a
// buffered sink over standard output (or over `out`), in colour only when
// `out` is a terminal. A ZELPHGW_LOG that is not a filter is said once on
// standard error, and the filter "info" applies. Its lines reach their
// stream within a fraction of a second, and all of them by a normal exit of
// the process.
void init_logging(std::FILE* out = stdout);

// Hands every line written so far on to the subscriber's output; with the
// stdout subscriber, waits until they have been written. Call it before
// writing to standard output directly, to keep the order of the two.
void flush();

// A status line (a progress counter redrawn with a carriage return) left
// open, without its line feed, on a stream that may be the terminal the log
// writes to. Writes `text` to `f` at once; until end_status_line, the stdout
// subscriber ends that line with a line feed before it writes log lines, so
// that a log line never continues a status line. Thread-safe.
void write_status_line(std::FILE* f, std::string_view text);
// Ends the open status line with a line feed, when one is open.
void end_status_line();

// The colour and filter decisions of init_logging, from the variables' raw
// values (none: unset) and whether the log's stream is a terminal. A spec
// that is set but not a filter (not UTF-8, a directive that does not parse)
// or a filter that reaches none of the program's targets (no bare level and
// no directive for "zelphgw" or below it, such as a misspelt level read as a
// target, or only "tower=info") gives "info" and, when `warning` is given,
// the line that says so. Directives for other targets beside one that
// reaches the program are kept (they match nothing here).
// Exposed for tests.
bool colour_from_env(const char* no_color, bool to_terminal);
Filter filter_from_env(const char* spec, std::string* warning = nullptr);

// Replaces the subscriber; returns the previous sink. For tests.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
void set_filter(Filter filter);

bool enabled(Level level, std::string_view target);
void event(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Trace, target, msg, f);
}
inline void debug(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Debug, target, msg, f);
}
inline void info(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Info, target, msg, f);
}
inline void warn(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Warn, target, msg, f);
}
inline void error(std::string_view target, std::string_view msg, std::initializer_list<Field> f = {}) {
  event(Level::Error, target, msg, f);
}

// A sink that keeps every record, for tests.
class CapturingSink final : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Records whose message equals `message`.
  std::vector<Record> find(std::string_view message) const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;  // guarded by mu_
};

// Installs a capturing sink with the given filter for the lifetime of the
// guard, then restores the previous subscriber.
class ScopedCapture {
 public:
  explicit ScopedCapture(std::string_view filter = "trace");
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CapturingSink& sink() { return *sink_; }

 private:
  std::shared_ptr<CapturingSink> sink_;
  std::shared_ptr<Sink> previous_;
};

}  // namespace zelph::log

namespace zelph {
// Log targets used across the program.
inline constexpr std::string_view kTargetCli = "zelphgw";
inline constexpr std::string_view kTargetRouter = "zelphgw::router";
inline constexpr std::string_view kTargetOpenAi = "zelphgw::providers::openai";
}  // namespace zelph
