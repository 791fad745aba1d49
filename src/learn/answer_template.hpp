// The answer-template language: "{{path|filter}}" placeholders over a tool
// result's JSON value, the raw result text, named values and the number,
// table and count filters. Rendering never fails. Pure functions; safe from
// any thread.
#pragma once

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zelph {

// Caller-supplied values a placeholder may name (e.g. a rule pattern's named
// captures); they win over the JSON value and ignore filters.
using NamedValues = std::map<std::string, std::string, std::less<>>;

// Renders `tmpl` left to right: text outside placeholders is copied; each
// "{{inner}}" (inner trimmed, split at its first '|' into path and filter,
// both trimmed) becomes: the raw text for path "_raw"; a named value; empty
// text when the path finds nothing; otherwise the value formatted by its
// filter ("N"/"P" plus one digit: rounded, grouped number, "table": markdown
// table of at most `max_rows` rows, "count": array length; any other filter,
// or a filter that does not fit the value, gives the plain text). A "{{"
// without a later "}}" is copied with the rest of the template unchanged.
// Inserted text is never scanned again.
std::string render_template(std::string_view tmpl, const boost::json::value& value, std::string_view raw,
                            const NamedValues& named, uint64_t max_rows);

// The longest answer a template is rendered to in a chat turn; a caller may
// set a lower limit. No answer a person reads is this long, and a rendering
// runs where other requests wait for it.
inline constexpr size_t kMaxRenderedAnswer = 8 * 1024 * 1024;

// render_template, stopped as soon as the text would grow past `max_bytes`:
// none then. A template repeating a placeholder over a large value costs no
// more than the limit, in time and memory.
std::optional<std::string> render_template_within(std::string_view tmpl, const boost::json::value& value,
                                                  std::string_view raw, const NamedValues& named, uint64_t max_rows,
                                                  size_t max_bytes);

// The largest template kept with a learned route, and the most placeholders
// it may hold; a route learned, derived or imported with a larger one keeps
// no template.
inline constexpr size_t kMaxTemplateBytes = 64 * 1024;
inline constexpr size_t kMaxTemplatePlaceholders = 1024;

// True when `tmpl` is at most kMaxTemplateBytes long and holds at most
// kMaxTemplatePlaceholders "{{".
bool template_within_bounds(std::string_view tmpl);

// How many placeholders of `tmpl` the data fills: "_raw" always counts, any
// other path counts when it finds a value that is not null. Filters and named
// values play no part; scanning stops at a "{{" without a later "}}".
size_t count_resolved_placeholders(std::string_view tmpl, const boost::json::value& value);

// The value at the dotted `path` (object members by exact key, array
// elements by a decimal index with an optional leading '+'), or null pointer
// when nothing is there. A present JSON null is found. The result points
// into `value`.
const boost::json::value* lookup_path(const boost::json::value& value, std::string_view path);

// Plain text of a value: null is empty, a string its content, anything else
// its compact JSON text.
std::string value_to_text(const boost::json::value& value);

// `number` (a decimal text, optional leading '-', optional fraction) with
// "," between groups of three digits of the integer part.
std::string group_thousands(std::string_view number);

// A 64-bit float read from the whole of `text` in decimal or exponent
// notation (no blanks, no "inf"/"nan"); none otherwise.
std::optional<double> parse_decimal(std::string_view text);

// x rounded to `decimals` decimals, halves away from zero, in fixed notation
// with exactly that many decimals (not grouped).
std::string fixed_decimals(double x, int decimals);

}  // namespace zelph
