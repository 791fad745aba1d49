// An indented JSON text writer that emits members one at a time (two blanks
// per level, "key": value, [] and {} for empty containers), and the field
// writers that the route decision report and the miner's report share so
// both lay out such values identically. One writer per text; one thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"
#include "api/route_explanation.hpp"
#include "util/error.hpp"

namespace zelph {

// Every call fails only when the writer is misused (a value where a key is
// due, a key outside an object, closing the wrong container, a second
// top-level value, `finish` with containers open); after a failure the
// writer stays failed.
class PrettyJsonWriter {
 public:
  Result<void> begin_object();
  Result<void> end_object();
  Result<void> begin_array();
  Result<void> end_array();
  // The key of the next member of the open object.
  Result<void> key(std::string_view k);

  Result<void> null();
  Result<void> boolean(bool b);
  Result<void> string(std::string_view s);
  Result<void> u64(uint64_t n);
  Result<void> i64(int64_t n);
  // Shortest round-trip form, whole values with ".0", null when not finite.
  Result<void> f64(double x);
  // A whole value in the indented layout.
  Result<void> value(const boost::json::value& v);

  // The text, with no line break at the end; fails unless exactly one
  // complete top-level value was written.
  Result<std::string> finish();

 private:
  struct Frame {
    bool object = false;
    size_t count = 0;
    bool key_pending = false;  // objects: a key was written, its value is due
  };
  Result<void> before_value();
  template <typename F>
  Result<void> scalar(F&& write) {
    ZELPH_TRY(before_value());
    write();
    if (stack_.empty()) done_ = true;
    return {};
  }
  Result<void> misuse(std::string_view what);
  void newline_indent(size_t depth);

  std::string out_;
  std::vector<Frame> stack_;
  bool done_ = false;
  bool failed_ = false;
};

// ---- member writers: the key, then the value ----
// An array of strings ("[]" when empty).
Result<void> serialize_string_list(PrettyJsonWriter& w, std::string_view key, const std::vector<std::string>& items);
// An array of candidate objects (name, tier, estimated_cost_usd, reason).
Result<void> serialize_candidate(PrettyJsonWriter& w, std::string_view key, const std::vector<Candidate>& items);
// An optional text; null when absent.
Result<void> write_opt_str_field(PrettyJsonWriter& w, std::string_view key, const std::optional<std::string>& v);
// An optional float; null when absent or not finite.
Result<void> write_opt_num_field(PrettyJsonWriter& w, std::string_view key, const std::optional<double>& v);
// The text of a tier.
Result<void> serialize_tier(PrettyJsonWriter& w, std::string_view key, Tier t);
Result<void> write_bool_field(PrettyJsonWriter& w, std::string_view key, bool v);
Result<void> write_str_field(PrettyJsonWriter& w, std::string_view key, std::string_view v);
Result<void> write_u64_field(PrettyJsonWriter& w, std::string_view key, uint64_t v);

}  // namespace zelph
