/*
 * Turns floats, strings and lists of strings into one-line forms for messages. The string forms
 * rest on append_debug_str, which copies printable ASCII bytes directly and decodes the rest with
 * ICU to choose between the character and an escape. The input variants first cut the text with
 * quoted_input_head and then reuse the same escaping, while shown_value picks between the raw and
 * the quoted form.
 */
#include "util/json_debug.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cmath>

#include "util/json_write.hpp"
#include "util/text.hpp"

namespace zelph {

bool debug_prints_plainly(int32_t c) {
  // The blank is itself a U_SPACE_SEPARATOR, so it has to be accepted before the switch turns that
  // class down.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

namespace {

void append_hex_escape(std::string& out, UChar32 c) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

std::string debug_f64(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return format_float_shortest(x, FloatTextStyle{-4, false});
}

void append_debug_str(std::string& out, std::string_view s, DebugStrOptions options) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    uint8_t b = p[i];
    if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // U8_NEXT moves i past the whole sequence, so its start is kept to copy the original bytes
    // when the character is printed as it is.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // U8_NEXT yields a negative value for ill-formed input.
        if (c < 0) {
          append_hex_escape(out, 0xFFFD);
        } else if (c == 0 && options.nul_as_backslash_zero) {
          out += "\\0";
        } else if (debug_prints_plainly(c) &&
                   !(options.escape_combining_marks && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))) {
          out.append(s.data() + start, static_cast<size_t>(i - start));
        } else {
          append_hex_escape(out, c);
        }
    }
  }
  out.push_back('"');
}

std::string debug_str(std::string_view s, DebugStrOptions options) {
  std::string out;
  append_debug_str(out, s, options);
  return out;
}

std::string debug_str_input(std::string_view s) {
  const std::string_view head = quoted_input_head(s);
  std::string out = debug_str(head);
  // The last byte of out is the closing quote, so the ellipsis lands just inside it.
  if (head.size() < s.size()) out.insert(out.size() - 1, "\xE2\x80\xA6");
  out += quoted_input_length(s);
  return out;
}

std::string shown_value(std::string_view s, std::string_view open, std::string_view close) {
  if (quoted_input_head(s).size() != s.size()) return debug_str_input(s);
  std::string quoted = debug_str(s);
  // Any escape makes the debug form longer than the value and its quotes.
  if (quoted.size() != s.size() + 2) return quoted;
  std::string out(open);
  out += s;
  out += close;
  return out;
}

std::string debug_str_list_input(const std::vector<std::string>& items) {
  std::string out = "[";
  // Counts the characters quoted so far, after each item's own cut. The limit is tested before an
  // item is added, so the last one shown may pass it.
  size_t chars = 0;
  size_t shown = 0;
  for (; shown < items.size() && chars < kQuotedInputChars; ++shown) {
    if (shown > 0) out += ", ";
    out += debug_str_input(items[shown]);
    chars += char_count(quoted_input_head(items[shown]));
  }
  if (shown < items.size()) {
    out += ", \xE2\x80\xA6] (" + std::to_string(items.size()) + " items)";
  } else {
    out += "]";
  }
  return out;
}

std::string debug_str_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_str(out, items[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace zelph
