/*
 * Fills text templates from a JSON value, replacing each "{{path|filter}}" with the value found at
 * the path. scan_template is the one walk over a template, shared by rendering and by counting, so
 * both agree on what a placeholder is. While rendering, split_inner parts path from filter,
 * lookup_path finds the value, and the formatters append it to a BoundedText. Once that refuses a
 * piece, the false return travels back through the callbacks and stops the scan. Nothing is kept
 * between calls.
 */
#include "learn/answer_template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

namespace {

// Both views point into the template text, so a Placeholder must not outlive it.
struct Placeholder {
  std::string_view path;
  std::string_view filter;  // empty: none
};

// " total | N2 " gives path "total" and filter "N2". Only the first bar splits: "a|b|c" has the
// filter "b|c", which matches no known filter, so the value is written as plain text.
Placeholder split_inner(std::string_view inner) {
  inner = trim_white_space(inner);
  const size_t bar = inner.find('|');
  if (bar == std::string_view::npos) return {inner, {}};
  return {trim_white_space(inner.substr(0, bar)), trim_white_space(inner.substr(bar + 1))};
}

// Calls on_text(text) for literal pieces and on_placeholder(inner) for each
// complete placeholder, in order; a "{{" without a later "}}" passes the rest
// to on_text. Either callback may return false to stop the scan at once.
template <typename OnText, typename OnPlaceholder>
void scan_template(std::string_view tmpl, OnText&& on_text, OnPlaceholder&& on_placeholder) {
  size_t at = 0;
  while (true) {
    const size_t open = tmpl.find("{{", at);
    if (open == std::string_view::npos) {
      on_text(tmpl.substr(at));
      return;
    }
    // Called even for the empty piece between two adjacent placeholders. "a{{x}}b" yields text
    // "a", placeholder "x", text "b".
    if (!on_text(tmpl.substr(at, open - at))) return;
    // The first "}}" closes the placeholder, whatever lies between: "{{a {{b}}" is one placeholder
    // with the inner text "a {{b".
    const size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) {
      on_text(tmpl.substr(open));
      return;
    }
    if (!on_placeholder(tmpl.substr(open + 2, close - open - 2))) return;
    at = close + 2;
  }
}

// Output that refuses to grow past its limit: once an append would pass it,
// nothing more is written and the text counts as not rendered.
class BoundedText {
 public:
  explicit BoundedText(size_t limit) : limit_(limit) {}

  bool append(std::string_view text) {
    // The subtraction cannot wrap, because out_ never grows past limit_; adding the sizes instead
    // could overflow with a limit of the largest size_t. With limit 10 and 8 bytes held, 2 more
    // fit and 3 do not. over_ stays set, so a later, shorter piece cannot slip in after a gap.
    if (over_ || text.size() > limit_ - out_.size()) {
      over_ = true;
      return false;
    }
    out_.append(text);
    return true;
  }
  bool over() const { return over_; }
  std::string& text() { return out_; }

 private:
  std::string out_;
  size_t limit_;
  bool over_ = false;
};

// Accepts "3", "+3" and "007" (as 7); "", "+", "-1" and "1a" give nothing.
std::optional<uint64_t> parse_index(std::string_view segment) {
  if (!segment.empty() && segment.front() == '+') segment.remove_prefix(1);
  if (segment.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : segment) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, so n * 10 + digit can never wrap round to a small,
    // valid-looking index.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Strings count as numbers when parse_decimal takes them after trailing percent signs are dropped.
// Null, booleans, arrays and objects give nothing, which makes number_format fall back to plain
// text.
std::optional<double> number_of(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  if (v.is_string()) {
    std::string_view s(v.get_string().data(), v.get_string().size());
    while (!s.empty() && s.back() == '%') s.remove_suffix(1);
    return parse_decimal(s);
  }
  return std::nullopt;
}

std::string number_format(const boost::json::value& v, bool percent, int decimals) {
  std::optional<double> x = number_of(v);
  if (!x) return value_to_text(v);
  double n = *x;
  // Percent input is a fraction: 0.1234 with one decimal becomes 12.34, then "12.3%".
  if (percent) n *= 100;
  std::string out = group_thousands(fixed_decimals(n, decimals));
  if (percent) out.push_back('%');
  return out;
}

// Escapes each bar, so "a|b" is written as "a\|b" and does not open another table column.
bool append_cell(BoundedText& out, const boost::json::value& v) {
  const std::string text = value_to_text(v);
  size_t from = 0;
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', from)) {
    if (!out.append(std::string_view(text).substr(from, bar - from)) || !out.append("\\|")) return false;
    from = bar + 1;
  }
  return out.append(std::string_view(text).substr(from));
}

// Appends the table (or the list) of the first `max_rows` rows; false once
// the output has passed its limit. The work stays within what is written:
// every column of every row adds at least its separator.
bool append_table(BoundedText& out, const boost::json::array& rows, uint64_t max_rows) {
  // The result is at most rows.size(), so narrowing it to size_t loses nothing.
  const size_t m = static_cast<size_t>(std::min<uint64_t>(max_rows, rows.size()));
  std::vector<std::string_view> columns;
  // Views into the rows' keys; a row with many keys must not cost a scan of
  // the column list per key.
  std::unordered_set<std::string_view> known;
  for (size_t i = 0; i < m; ++i) {
    if (!rows[i].is_object()) continue;
    for (const auto& member : rows[i].get_object()) {
      std::string_view key(member.key().data(), member.key().size());
      // Columns keep the order in which keys are first seen across the shown rows; the set only
      // answers whether a key is new.
      if (known.insert(key).second) columns.push_back(key);
    }
  }
  // No shown row is an object with keys, so the rows become a list: [1,2,3] gives "1, 2, 3", and
  // an empty array writes nothing.
  if (columns.empty()) {
    for (size_t i = 0; i < m; ++i) {
      if (i > 0 && !out.append(", ")) return false;
      if (!out.append(value_to_text(rows[i]))) return false;
    }
    return true;
  }
  auto line = [&out, n = columns.size()](auto&& cell) {
    if (!out.append("| ")) return false;
    for (size_t c = 0; c < n; ++c) {
      if (c > 0 && !out.append(" | ")) return false;
      if (!cell(c)) return false;
    }
    return out.append(" |\n");
  };
  if (!line([&](size_t c) { return out.append(columns[c]); })) return false;
  if (!line([&](size_t) { return out.append("---"); })) return false;
  for (size_t i = 0; i < m; ++i) {
    const boost::json::object* obj = rows[i].if_object();
    const bool ok = line([&](size_t c) {
      // A row that lacks the key, or is not an object, leaves its cell empty; the separators are
      // still written, so the columns stay aligned.
      const boost::json::value* cell = obj != nullptr ? obj->if_contains(columns[c]) : nullptr;
      return cell == nullptr || append_cell(out, *cell);
    });
    if (!ok) return false;
  }
  // The last row already ended its line, so the leading newline leaves a blank line that separates
  // this note from the table.
  if (m < rows.size()) return out.append("\n(" + std::to_string(m) + " of " + std::to_string(rows.size()) + " rows shown)");
  return true;
}

}  // namespace

// Checks the whole text against a plain decimal form before strtod sees it. "5.", ".5" and "+1e3"
// pass; ".", "1e", " 1", "0x10" and "inf" fail, though strtod alone would accept the last three.
std::optional<double> parse_decimal(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // strtod needs a terminated text; the checked form leaves no locale room
  // (the process runs in the "C" locale).
  const std::string copy(text);
  // A well-formed but huge number such as "1e999" comes back as infinity; fixed_decimals tests for
  // that before it rounds.
  return std::strtod(copy.c_str(), nullptr);
}

// Rounds halves away from zero before formatting: 2.5 with no decimals gives "3", where formatting
// the exact tie directly would give "2".
std::string fixed_decimals(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double scaled = x * scale;
  // Beyond 2^53 every double is already an integer at this scale.
  if (std::isfinite(scaled) && std::fabs(scaled) < 9007199254740992.0) x = std::round(scaled) / scale;
  // Zero has no sign: -0.4 rounds to -0.0, which would print as "-0".
  if (x == 0) x = 0;
  return fmt::format("{:.{}f}", x, decimals);
}

// Expects text as fixed_decimals writes it. The sign is set aside and the fraction is copied
// ungrouped, so "-1234567.5" becomes "-1,234,567.5".
std::string group_thousands(std::string_view number) {
  std::string out;
  std::string_view rest = number;
  if (!rest.empty() && rest.front() == '-') {
    out.push_back('-');
    rest.remove_prefix(1);
  }
  const size_t dot = rest.find('.');
  const std::string_view integer = rest.substr(0, dot);
  for (size_t i = 0; i < integer.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three; the test on i keeps "123"
    // from starting with one.
    if (i > 0 && (integer.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(integer[i]);
  }
  if (dot != std::string_view::npos) out.append(rest.substr(dot));
  return out;
}

std::string value_to_text(const boost::json::value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return std::string(value.get_string().data(), value.get_string().size());
  return write_json(value, JsonStyle::Compact);
}

// Walks one dotted segment at a time: "items.0.name" takes a key, an array index, then a key. A
// segment of digits is an index only inside an array; in an object it is a key. The result points
// into `value` and is valid only as long as that is. A JSON null that is found returns a pointer
// to it, unlike a missing path, which returns nullptr.
const boost::json::value* lookup_path(const boost::json::value& value, std::string_view path) {
  const boost::json::value* at = &value;
  while (true) {
    const size_t dot = path.find('.');
    const std::string_view segment = path.substr(0, dot);
    if (at->is_object()) {
      at = at->get_object().if_contains(segment);
    } else if (at->is_array()) {
      const auto& arr = at->get_array();
      std::optional<uint64_t> index = parse_index(segment);
      // The range test runs on the full 64-bit index, before the cast.
      at = index && *index < arr.size() ? &arr[static_cast<size_t>(*index)] : nullptr;
    } else {
      at = nullptr;
    }
    if (at == nullptr) return nullptr;
    if (dot == std::string_view::npos) return at;
    path.remove_prefix(dot + 1);
  }
}

std::optional<std::string> render_template_within(std::string_view tmpl, const boost::json::value& value,
                                                  std::string_view raw, const NamedValues& named, uint64_t max_rows,
                                                  size_t max_bytes) {
  BoundedText out(max_bytes);
  scan_template(
      tmpl, [&](std::string_view text) { return out.append(text); },
      [&](std::string_view inner) {
        const Placeholder p = split_inner(inner);
        if (p.path == "_raw") return out.append(raw);
        // Named values are looked up before the JSON, so they hide a path of the same name. Like
        // "_raw", they are appended as they stand, with any filter ignored.
        if (auto it = named.find(p.path); it != named.end()) return out.append(it->second);
        const boost::json::value* v = lookup_path(value, p.path);
        // A missing path renders as nothing and the scan goes on.
        if (v == nullptr) return true;
        const std::string_view f = p.filter;
        // One letter and one digit: N2 gives 1234.5 as "1,234.50", P0 gives 0.5 as "50%". The
        // digit keeps the decimals between 0 and 9.
        if (f.size() == 2 && (f[0] == 'N' || f[0] == 'P') && f[1] >= '0' && f[1] <= '9') {
          return out.append(number_format(*v, f[0] == 'P', f[1] - '0'));
        }
        // On a value that is not an array, "table" and "count" fall through to the plain text
        // below.
        if (f == "table" && v->is_array()) return append_table(out, v->get_array(), max_rows);
        if (f == "count" && v->is_array()) return out.append(std::to_string(v->get_array().size()));
        // A string is its own plain text: appended without a copy.
        if (v->is_string()) return out.append(std::string_view(v->get_string().data(), v->get_string().size()));
        return out.append(value_to_text(*v));
      });
  // Text cut at the limit is never returned, only the whole rendering or nothing.
  if (out.over()) return std::nullopt;
  return std::move(out.text());
}

std::string render_template(std::string_view tmpl, const boost::json::value& value, std::string_view raw,
                            const NamedValues& named, uint64_t max_rows) {
  // No text can pass this limit, so the optional is always filled and may be dereferenced.
  return *render_template_within(tmpl, value, raw, named, max_rows, std::numeric_limits<size_t>::max());
}

// Counts occurrences, so a path used twice counts twice. Named values are not consulted: a
// placeholder counts only if it is "_raw" or its path leads to a non-null value.
size_t count_resolved_placeholders(std::string_view tmpl, const boost::json::value& value) {
  size_t n = 0;
  scan_template(
      tmpl, [](std::string_view) { return true; },
      [&](std::string_view inner) {
        const Placeholder p = split_inner(inner);
        if (p.path == "_raw") {
          ++n;
          return true;
        }
        const boost::json::value* v = lookup_path(value, p.path);
        if (v != nullptr && !v->is_null()) ++n;
        return true;
      });
  return n;
}

}  // namespace zelph

namespace zelph {

bool template_within_bounds(std::string_view tmpl) {
  if (tmpl.size() > kMaxTemplateBytes) return false;
  size_t opens = 0;
  // Counts each "{{" whether or not it is closed, stepping over both braces, so the total is never
  // below the number of placeholders scan_template would report.
  for (size_t at = tmpl.find("{{"); at != std::string_view::npos; at = tmpl.find("{{", at + 2)) {
    // Exactly the limit still passes; one more ends the search early.
    if (++opens > kMaxTemplatePlaceholders) return false;
  }
  return true;
}

}  // namespace zelph
