#include "util/log.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/clock.hpp"
#include "util/json_debug.hpp"
#include "util/text.hpp"

namespace zelph::log {

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

namespace {

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// `s` as a message is written: as it is but for control characters, which
// are escaped as in a quoted field, so that no value a message holds starts a
// line of its own in the log or sends a terminal an escape code.
void append_message(std::string& out, std::string_view s) {
  for (unsigned char c : s) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

// A level name; `off` is a valid name without a level.
struct ParsedLevel {
  bool valid = false;
  bool off = false;
  Level level = Level::Info;
};

ParsedLevel parse_level(std::string_view s) {
  std::string l = ascii_lower(s);
  if (l == "trace") return {true, false, Level::Trace};
  if (l == "debug") return {true, false, Level::Debug};
  if (l == "info") return {true, false, Level::Info};
  if (l == "warn") return {true, false, Level::Warn};
  if (l == "error") return {true, false, Level::Error};
  if (l == "off") return {true, true, Level::Error};
  return {};
}

std::optional<Level> min_level_of(const ParsedLevel& p) {
  if (p.off) return std::nullopt;
  return p.level;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool target_covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

}  // namespace

std::string Field::bounded(std::string_view v) {
  if (v.size() <= kMaxFieldBytes) return std::string(v);
  size_t cut = kMaxFieldBytes;
  // Back off continuation bytes so a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  std::string out(v.substr(0, cut));
  out += "\xE2\x80\xA6";
  return out;
}

std::string Field::value_text() const {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out = v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out = std::isfinite(v) ? fmt::format("{}", v) : (std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf"));
        } else {
          out = fmt::format("{}", v);
        }
      },
      value);
  return out;
}

std::optional<Filter> Filter::parse(std::string_view spec) {
  Filter f;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string_view part = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Surrounding blanks are tolerated; an empty piece ("a,,b", trailing comma) is skipped.
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) {
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto lvl = parse_level(part); lvl.valid) {
          f.directives_.push_back({"", min_level_of(lvl)});
        } else if (valid_target(part)) {
          f.directives_.push_back({std::string(part), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = part.substr(0, eq);
        auto lvl = parse_level(part.substr(eq + 1));
        if (!lvl.valid || !valid_target(target)) return std::nullopt;
        f.directives_.push_back({std::string(target), min_level_of(lvl)});
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return f;
}

Filter Filter::info() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

int Filter::lowest_enabled() const {
  if (directives_.empty()) return static_cast<int>(Level::Error);
  int lowest = kNothingEnabled;
  for (const auto& d : directives_) {
    if (d.min_level) lowest = std::min(lowest, static_cast<int>(*d.min_level));
  }
  return lowest;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (directives_.empty()) return level >= Level::Error;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    bool matches = d.target.empty() || target_covers(d.target, target);
    if (!matches) continue;
    // Longer targets are more specific; among equals the later one wins.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->min_level) return false;
  return level >= *best->min_level;
}

namespace {

// The fields of the time stamp "YYYY-MM-DDTHH:MM:SS" of a second since the
// epoch, by the proleptic Gregorian calendar in UTC (as gmtime_r gives them,
// without its process-wide lock).
struct CivilTime {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

CivilTime civil_time(int64_t secs) {
  const int64_t days = secs / 86400;
  const int64_t rest = secs % 86400;
  // Days to civil date (era-based, valid for every day count from 0 on).
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilTime{year, month, day, static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest % 3600 / 60),
                   static_cast<unsigned>(rest % 60)};
}

void append_digits(std::string& out, unsigned value, int width) {
  char buf[4];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ". A thread keeps the text of the last second it
// wrote, so most lines only add the milliseconds.
void append_timestamp(std::string& out, int64_t wall_ms) {
  constexpr int64_t kYear10000 = 253402300800;  // the first second that needs five digits
  const int64_t secs = wall_ms / 1000;
  if (wall_ms < 0 || secs >= kYear10000) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(wall_ms % 1000));
    return;
  }
  thread_local int64_t cached_secs = -1;
  thread_local std::string cached;
  if (secs != cached_secs) {
    const CivilTime c = civil_time(secs);
    cached.clear();
    append_digits(cached, static_cast<unsigned>(c.year), 4);
    cached += '-';
    append_digits(cached, c.month, 2);
    cached += '-';
    append_digits(cached, c.day, 2);
    cached += 'T';
    append_digits(cached, c.hour, 2);
    cached += ':';
    append_digits(cached, c.minute, 2);
    cached += ':';
    append_digits(cached, c.second, 2);
    cached_secs = secs;
  }
  out += cached;
  out += '.';
  append_digits(out, static_cast<unsigned>(wall_ms % 1000), 3);
  out += 'Z';
}

std::string line_of(Level level, std::string_view target, std::string_view message, const Field* first,
                    const Field* last, bool colour, int64_t wall_ms) {
  const std::string_view lvl = level_name(level);
  std::string out;
  out.reserve(96 + target.size() + message.size());
  if (colour) {
    std::string ts;
    append_timestamp(ts, wall_ms);
    std::string_view code;
    switch (level) {
      case Level::Trace: code = "\x1b[35m"; break;
      case Level::Debug: code = "\x1b[34m"; break;
      case Level::Info: code = "\x1b[32m"; break;
      case Level::Warn: code = "\x1b[33m"; break;
      case Level::Error: code = "\x1b[31m"; break;
    }
    out += fmt::format("\x1b[2m{}\x1b[0m {}{:>5}\x1b[0m \x1b[2m{}:\x1b[0m ", ts, code, lvl, target);
    append_message(out, message);
    for (const Field* f = first; f != last; ++f) {
      out += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f->name, f->value_text());
    }
    return out;
  }
  append_timestamp(out, wall_ms);
  out += ' ';
  out.append(lvl.size() < 5 ? 5 - lvl.size() : 0, ' ');
  out += lvl;
  out += ' ';
  out += target;
  out += ": ";
  append_message(out, message);
  for (const Field* f = first; f != last; ++f) {
    out += ' ';
    out += f->name;
    out += '=';
    out += f->value_text();
  }
  return out;
}

}  // namespace

std::string format_line(const Record& r, bool colour, int64_t wall_ms) {
  const Field* first = r.fields.data();
  return line_of(r.level, r.target, r.message, first, first + r.fields.size(), colour, wall_ms);
}

void Sink::write_event(Level level, std::string_view target, std::string_view message,
                       std::initializer_list<Field> fields) {
  write(Record{level, std::string(target), std::string(message), std::vector<Field>(fields)});
}

namespace {

// The longest a written line waits in the buffer.
constexpr auto kFlushInterval = std::chrono::milliseconds(200);

// The status line that is open, if any; its mutex is held while log lines
// are written, so a status update never lands between a log line's start
// and its line feed.
struct StatusLine {
  std::mutex mu;
  std::FILE* open = nullptr;  // guarded by mu
};

StatusLine& status_line() {
  static StatusLine s;
  return s;
}

// Ends the open status line; the caller holds the status mutex.
void end_status_locked(StatusLine& s) {
  if (s.open == nullptr) return;
  std::fputc('\n', s.open);
  std::fflush(s.open);
  s.open = nullptr;
}

// An spdlog sink that appends each line to a C stdio stream without flushing
// it: spdlog's own stdout sink flushes after every line, one system call per
// event. Only the flusher thread below calls it.
class StreamSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit StreamSink(std::FILE* out) : out_(out) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    flockfile(out_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    funlockfile(out_);
  }
  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

// Lines are formatted on the logging thread into a bounded buffer; only the
// flusher thread writes them out, at most kFlushInterval after they were
// queued (sooner once the buffer is a quarter full). A logging thread never
// waits for the output: when the buffer is full the line is dropped and
// counted, and the count is written as a warning after the lines that were
// kept, once the output takes lines again. The destructor writes what is
// left and joins the flusher; the C library flushes the stream at exit.
class BufferedSink final : public Sink {
 public:
  BufferedSink(std::FILE* out, bool colour, size_t capacity)
      : colour_(colour), capacity_(capacity), stream_(std::make_shared<StreamSink>(out)) {
    flusher_ = std::thread([this] { run_flusher(); });
  }
  ~BufferedSink() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake_cv_.notify_one();
    flusher_.join();
  }
  BufferedSink(const BufferedSink&) = delete;
  BufferedSink& operator=(const BufferedSink&) = delete;

  void write(const Record& r) override { queue(format_line(r, colour_, system_clock().wall_ms())); }

  void write_event(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) override {
    queue(line_of(level, target, message, fields.begin(), fields.end(), colour_, system_clock().wall_ms()));
  }

  // Waits until every line queued before the call has been written out.
  void flush() override {
    std::unique_lock lk(mu_);
    if (stop_) return;
    const uint64_t target = rounds_started_ + 1;
    wake_ = true;
    wake_cv_.notify_one();
    done_cv_.wait(lk, [&] { return rounds_done_ >= target || stop_; });
  }

 private:
  void queue(std::string line) {
    bool kick = false;
    {
      std::lock_guard lk(mu_);
      if (stop_ || bytes_ + line.size() + 1 > capacity_) {
        ++dropped_;
        return;
      }
      bytes_ += line.size() + 1;
      lines_.push_back(std::move(line));
      kick = !wake_ && bytes_ >= capacity_ / 4;
      if (kick) wake_ = true;
    }
    if (kick) wake_cv_.notify_one();
  }

  void run_flusher() {
    std::unique_lock lk(mu_);
    for (;;) {
      wake_cv_.wait_for(lk, kFlushInterval, [this] { return stop_ || wake_; });
      const bool last = stop_;
      std::vector<std::string> lines;
      lines.swap(lines_);
      bytes_ = 0;
      const uint64_t dropped = std::exchange(dropped_, 0);
      const uint64_t round = ++rounds_started_;
      wake_ = false;
      lk.unlock();
      std::unique_lock status_lock(status_line().mu, std::defer_lock);
      if (!lines.empty() || dropped > 0) {
        status_lock.lock();
        end_status_locked(status_line());
      }
      for (const std::string& line : lines) {
        stream_->log(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::info, line));
      }
      if (dropped > 0) {
        Record notice{Level::Warn, std::string(kTargetCli), "log lines dropped", {{"dropped", dropped}}};
        const std::string line = format_line(notice, colour_, system_clock().wall_ms());
        stream_->log(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::info, line));
      }
      if (!lines.empty() || dropped > 0) stream_->flush();
      if (status_lock.owns_lock()) status_lock.unlock();
      lk.lock();
      rounds_done_ = round;
      done_cv_.notify_all();
      if (last) return;
    }
  }

  const bool colour_;
  const size_t capacity_;
  std::shared_ptr<StreamSink> stream_;  // the flusher's alone
  std::mutex mu_;
  std::condition_variable wake_cv_;  // wakes the flusher
  std::condition_variable done_cv_;  // a round has been written
  std::vector<std::string> lines_;   // guarded by mu_
  size_t bytes_ = 0;                 // guarded by mu_: bytes of lines_, line feeds included
  uint64_t dropped_ = 0;             // guarded by mu_: dropped since the last notice
  uint64_t rounds_started_ = 0;      // guarded by mu_
  uint64_t rounds_done_ = 0;         // guarded by mu_
  bool wake_ = false;                // guarded by mu_
  bool stop_ = false;                // guarded by mu_
  std::thread flusher_;
};

// The subscriber. `threshold` is the lowest level that may pass (or
// kNothingEnabled without a sink): events below it return without the lock.
// It is only written under `mu`, together with the filter and sink.
//
// A logging thread keeps its own copy of the filter and the sink's address,
// taken under `mu` and renewed when `generation` moves on, so an event takes
// no lock and touches no shared count. A sink once installed therefore lives
// as long as the subscriber: a replaced one is kept in `retired`.
struct State {
  std::mutex mu;
  std::shared_ptr<Sink> sink;  // guarded by mu
  Filter filter = Filter::info();  // guarded by mu
  std::vector<std::shared_ptr<Sink>> retired;  // guarded by mu
  std::atomic<int> threshold{kNothingEnabled};
  std::atomic<uint64_t> generation{1};  // moves on with every change of sink or filter
};

// A thread's view of the subscriber.
struct ThreadView {
  uint64_t generation = 0;
  Sink* sink = nullptr;
  Filter filter;
};

void update_threshold(State& s) {  // requires s.mu
  s.threshold.store(s.sink ? s.filter.lowest_enabled() : kNothingEnabled, std::memory_order_release);
  s.generation.fetch_add(1, std::memory_order_release);
}

bool below_threshold(const State& s, Level level) {
  return static_cast<int>(level) < s.threshold.load(std::memory_order_acquire);
}

State& state() {
  static State s;
  return s;
}

// The calling thread's view, renewed when the subscriber changed.
const ThreadView& thread_view(State& s) {
  thread_local ThreadView view;
  const uint64_t generation = s.generation.load(std::memory_order_acquire);
  if (view.generation != generation) {
    std::lock_guard lk(s.mu);
    view.sink = s.sink.get();
    view.filter = s.filter;
    view.generation = s.generation.load(std::memory_order_relaxed);
  }
  return view;
}

}  // namespace

std::shared_ptr<Sink> make_buffered_sink(std::FILE* out, bool colour, size_t capacity) {
  return std::make_shared<BufferedSink>(out, colour, capacity);
}

bool colour_from_env(const char* no_color, bool to_terminal) {
  // Escape codes mean something to a terminal only; in a file or a pipe
  // they are noise around every level name.
  if (!to_terminal) return false;
  if (no_color == nullptr) return true;
  std::string_view v(no_color);
  if (v.empty() || !is_valid_utf8(v)) return true;
  return false;
}

namespace {

// What a filter that parses reaches of this program, whose targets are
// "zelphgw" and those below it. A bare word that is no level reads as a
// target, so a misspelt level ("bogus", "verbose") gives a filter that
// matches none of the program's events; a directive for another target
// ("tower=info") beside one of the program's is harmless and kept.
enum class Reach { Program, NoTargetOfProgram, MisspeltLevel };

Reach reach_of(std::string_view spec) {
  bool any_directive = false;
  bool bare_word = false;
  size_t start = 0;
  while (start <= spec.size()) {
    const size_t comma = spec.find(',', start);
    std::string_view part = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (!part.empty()) {
      any_directive = true;
      const size_t eq = part.find('=');
      const std::string_view target = eq == std::string_view::npos ? part : part.substr(0, eq);
      const bool level_only = eq == std::string_view::npos && parse_level(part).valid;
      if (level_only || target == kTargetCli || target.starts_with("zelphgw::")) return Reach::Program;
      if (eq == std::string_view::npos) bare_word = true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // No directive at all is the empty filter: errors only, as asked.
  if (!any_directive) return Reach::Program;
  return bare_word ? Reach::MisspeltLevel : Reach::NoTargetOfProgram;
}

}  // namespace

Filter filter_from_env(const char* spec, std::string* warning) {
  if (spec == nullptr) return Filter::info();
  std::string_view v(spec);
  std::optional<Filter> f;
  if (is_valid_utf8(v)) f = Filter::parse(v);
  const Reach reach = f ? reach_of(v) : Reach::MisspeltLevel;
  if (reach == Reach::Program) return *f;
  if (warning != nullptr) {
    const std::string shown = is_valid_utf8(v) ? debug_str(v) : std::string("(not UTF-8)");
    if (reach == Reach::NoTargetOfProgram) {
      *warning = fmt::format(
          "zelphgw: ZELPHGW_LOG={} names no target of this program (zelphgw, or zelphgw::... below it); logging "
          "at info\n",
          shown);
    } else {
      *warning = fmt::format(
          "zelphgw: ZELPHGW_LOG={} is not a log filter (a level such as debug, or target=level, separated by "
          "commas); logging at info\n",
          shown);
    }
  }
  return Filter::info();
}

void init_logging(std::FILE* out) {
  bool colour = colour_from_env(std::getenv("NO_COLOR"), ::isatty(::fileno(out)) == 1);
  std::string warning;
  Filter filter = filter_from_env(std::getenv("ZELPHGW_LOG"), &warning);
  // Said once, before any log line: a filter that silently fell back would
  // look like a gateway that logs nothing at debug.
  static std::atomic<bool> warned{false};
  if (!warning.empty() && !warned.exchange(true)) {
    std::fputs(warning.c_str(), stderr);
    std::fflush(stderr);
  }
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.sink) s.retired.push_back(s.sink);
  s.sink = make_buffered_sink(out, colour, kStdoutBufferBytes);
  s.filter = std::move(filter);
  update_threshold(s);
}

std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  // Another thread may still be writing to the one it replaces.
  if (s.sink && std::find(s.retired.begin(), s.retired.end(), s.sink) == s.retired.end()) {
    s.retired.push_back(s.sink);
  }
  std::swap(s.sink, sink);
  update_threshold(s);
  return sink;
}

void set_filter(Filter filter) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.filter = std::move(filter);
  update_threshold(s);
}

void write_status_line(std::FILE* f, std::string_view text) {
  StatusLine& s = status_line();
  std::lock_guard lk(s.mu);
  if (s.open != nullptr && s.open != f) end_status_locked(s);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
  s.open = text.ends_with('\n') ? nullptr : f;
}

void end_status_line() {
  StatusLine& s = status_line();
  std::lock_guard lk(s.mu);
  end_status_locked(s);
}

void flush() {
  std::shared_ptr<Sink> sink;
  {
    auto& s = state();
    std::lock_guard lk(s.mu);
    sink = s.sink;
  }
  if (sink) sink->flush();
}

bool enabled(Level level, std::string_view target) {
  auto& s = state();
  if (below_threshold(s, level)) return false;
  const ThreadView& view = thread_view(s);
  return view.sink != nullptr && view.filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto& s = state();
  if (below_threshold(s, level)) return;
  const ThreadView& view = thread_view(s);
  if (view.sink == nullptr || !view.filter.enabled(level, target)) return;
  view.sink->write_event(level, target, message, fields);
}

void CapturingSink::write(const Record& record) {
  std::lock_guard lk(mu_);
  records_.push_back(record);
}

std::vector<Record> CapturingSink::records() const {
  std::lock_guard lk(mu_);
  return records_;
}

std::vector<Record> CapturingSink::find(std::string_view message) const {
  std::lock_guard lk(mu_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

void CapturingSink::clear() {
  std::lock_guard lk(mu_);
  records_.clear();
}

ScopedCapture::ScopedCapture(std::string_view filter) : sink_(std::make_shared<CapturingSink>()) {
  previous_ = set_sink(sink_);
  auto f = Filter::parse(filter);
  set_filter(f ? *f : Filter::info());
}

ScopedCapture::~ScopedCapture() {
  set_sink(previous_);
  set_filter(Filter::info());
}

}  // namespace zelph::log
