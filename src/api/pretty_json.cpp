/*
 * Builds indented JSON by appending to one string, while a stack of open containers decides which
 * punctuation is due. Scalars and container openings first pass before_value, which refuses a
 * misplaced value and lays out array elements; inside objects, key does that layout. The first
 * misuse sets failed_, which blocks the calls after it, and finish releases the text once a
 * top-level value is complete. The free functions write a key and then its value, so they need an
 * object open in the writer they are given.
 */
#include "api/pretty_json.hpp"

#include <boost/json.hpp>

#include "util/json_write.hpp"

namespace zelph {

// Only the first misuse is reported with its reason; later calls see failed_ and answer "misused
// earlier".
Result<void> PrettyJsonWriter::misuse(std::string_view what) {
  failed_ = true;
  return Error("JSON writer misused: " + std::string(what));
}

// The depth is the number of containers open around the new line: inside an array that is a member
// of the top-level object it is 2, giving four blanks.
void PrettyJsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Runs before anything of the value is written, while the top frame is still the enclosing
// container. For an object it only clears key_pending, as key has already written the comma and
// the indentation.
Result<void> PrettyJsonWriter::before_value() {
  if (failed_) return Error("JSON writer misused earlier");
  if (stack_.empty()) {
    if (done_) return misuse("a second top-level value");
    return {};
  }
  Frame& top = stack_.back();
  if (top.object) {
    if (!top.key_pending) return misuse("a value where a key is due");
    top.key_pending = false;
    return {};
  }
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  newline_indent(stack_.size());
  return {};
}

// The member is counted here and not when its value arrives, so the comma goes before every key
// but the first. Setting key_pending makes a value the only thing accepted next.
Result<void> PrettyJsonWriter::key(std::string_view k) {
  if (failed_) return Error("JSON writer misused earlier");
  if (stack_.empty() || !stack_.back().object) return misuse("a key outside an object");
  Frame& top = stack_.back();
  if (top.key_pending) return misuse("two keys in a row");
  if (top.count > 0) out_.push_back(',');
  ++top.count;
  newline_indent(stack_.size());
  append_json_string(out_, k);
  out_ += ": ";
  top.key_pending = true;
  return {};
}

// The check must come before the push: it reads and updates the parent's frame, and after the push
// it would find the new, empty object and refuse.
Result<void> PrettyJsonWriter::begin_object() {
  ZELPH_TRY(before_value());
  out_.push_back('{');
  stack_.push_back(Frame{true, 0, false});
  return {};
}

Result<void> PrettyJsonWriter::begin_array() {
  ZELPH_TRY(before_value());
  out_.push_back('[');
  stack_.push_back(Frame{false, 0, false});
  return {};
}

Result<void> PrettyJsonWriter::end_object() {
  if (failed_) return Error("JSON writer misused earlier");
  if (stack_.empty() || !stack_.back().object) return misuse("closing an object that is not open");
  if (stack_.back().key_pending) return misuse("closing an object whose last key has no value");
  // Read before the pop, which discards the frame. After the pop the stack size is the parent's
  // depth, so the closing brace lines up with the line that opened the object; an empty object
  // skips the line break and stays {}.
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline_indent(stack_.size());
  out_.push_back('}');
  // Closing the outermost container completes the text; from here before_value refuses another
  // top-level value.
  if (stack_.empty()) done_ = true;
  return {};
}

Result<void> PrettyJsonWriter::end_array() {
  if (failed_) return Error("JSON writer misused earlier");
  if (stack_.empty() || stack_.back().object) return misuse("closing an array that is not open");
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) newline_indent(stack_.size());
  out_.push_back(']');
  if (stack_.empty()) done_ = true;
  return {};
}

// This and the other scalar writers pass their output step as a callback, which runs only if
// before_value accepts the value, so a refused scalar adds no text.
Result<void> PrettyJsonWriter::null() {
  return scalar([&] { out_ += "null"; });
}
Result<void> PrettyJsonWriter::boolean(bool b) {
  return scalar([&] { out_ += b ? "true" : "false"; });
}
Result<void> PrettyJsonWriter::string(std::string_view s) {
  return scalar([&] { append_json_string(out_, s); });
}
Result<void> PrettyJsonWriter::u64(uint64_t n) {
  return scalar([&] { out_ += std::to_string(n); });
}
Result<void> PrettyJsonWriter::i64(int64_t n) {
  return scalar([&] { out_ += std::to_string(n); });
}
Result<void> PrettyJsonWriter::f64(double x) {
  return scalar([&] { out_ += format_json_f64(x); });
}

// Recurses through the same public calls, so a nested value continues at the writer's current
// depth, and the recursion goes as deep as the value is nested. Signed and unsigned integers keep
// separate cases because a uint64 can exceed what int64 holds. A failure partway leaves partial
// text behind, but failed_ keeps finish from releasing it.
Result<void> PrettyJsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return i64(v.get_int64());
    case boost::json::kind::uint64: return u64(v.get_uint64());
    case boost::json::kind::double_: return f64(v.get_double());
    case boost::json::kind::string: return string(std::string_view(v.get_string().data(), v.get_string().size()));
    case boost::json::kind::array: {
      ZELPH_TRY(begin_array());
      for (const auto& e : v.get_array()) ZELPH_TRY(value(e));
      return end_array();
    }
    case boost::json::kind::object: {
      ZELPH_TRY(begin_object());
      for (const auto& m : v.get_object()) {
        ZELPH_TRY(key(std::string_view(m.key().data(), m.key().size())));
        ZELPH_TRY(value(m.value()));
      }
      return end_object();
    }
  }
  // Each kind returns from its own case, so a valid value does not get here.
  return {};
}

// Call it once: the text is moved out, and done_ stays set, so the writer cannot start another
// text.
Result<std::string> PrettyJsonWriter::finish() {
  if (failed_) return Error("JSON writer misused earlier");
  if (!stack_.empty()) return Error("JSON writer misused: containers left open");
  if (!done_) return Error("JSON writer misused: nothing written");
  return std::move(out_);
}

Result<void> serialize_string_list(PrettyJsonWriter& w, std::string_view key, const std::vector<std::string>& items) {
  ZELPH_TRY(w.key(key));
  ZELPH_TRY(w.begin_array());
  for (const auto& s : items) ZELPH_TRY(w.string(s));
  return w.end_array();
}

// Members appear in the order of these calls, so moving a line changes the report's layout.
Result<void> serialize_candidate(PrettyJsonWriter& w, std::string_view key, const std::vector<Candidate>& items) {
  ZELPH_TRY(w.key(key));
  ZELPH_TRY(w.begin_array());
  for (const auto& c : items) {
    ZELPH_TRY(w.begin_object());
    ZELPH_TRY(write_str_field(w, "name", c.name));
    ZELPH_TRY(serialize_tier(w, "tier", c.tier));
    ZELPH_TRY(w.key("estimated_cost_usd"));
    ZELPH_TRY(w.f64(c.estimated_cost_usd));
    ZELPH_TRY(write_str_field(w, "reason", c.reason));
    ZELPH_TRY(w.end_object());
  }
  return w.end_array();
}

// The key is written even without a value, so the member is present as null instead of being left
// out.
Result<void> write_opt_str_field(PrettyJsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  ZELPH_TRY(w.key(key));
  return v ? w.string(*v) : w.null();
}

Result<void> write_opt_num_field(PrettyJsonWriter& w, std::string_view key, const std::optional<double>& v) {
  ZELPH_TRY(w.key(key));
  return v ? w.f64(*v) : w.null();  // f64 writes null for a non-finite value
}

Result<void> serialize_tier(PrettyJsonWriter& w, std::string_view key, Tier t) {
  ZELPH_TRY(w.key(key));
  return w.string(tier_name(t));
}

Result<void> write_bool_field(PrettyJsonWriter& w, std::string_view key, bool v) {
  ZELPH_TRY(w.key(key));
  return w.boolean(v);
}

Result<void> write_str_field(PrettyJsonWriter& w, std::string_view key, std::string_view v) {
  ZELPH_TRY(w.key(key));
  return w.string(v);
}

Result<void> write_u64_field(PrettyJsonWriter& w, std::string_view key, uint64_t v) {
  ZELPH_TRY(w.key(key));
  return w.u64(v);
}

}  // namespace zelph
