// Decoding the codes texts spell characters with: hex digits (JSON's \u
// escapes, percent-encoding), HTML character references, ASCII letter case
// and code points written out as UTF-8. Inline pure functions; any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelph {

// The value of one hex digit (either case), or -1 for any other byte.
inline int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` with an ASCII capital letter made small; every other byte unchanged.
inline char ascii_lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An HTML character reference that a text spells a character with.
struct HtmlReference {
  uint32_t code_point = 0;
  size_t length = 0;  // bytes from the "&" through the ";"
};

// The longest reference read: "&#x" or "&#", a code point's digits with a
// few leading zeros, ";" (and no named one is longer).
inline constexpr size_t kMaxHtmlReference = 12;

// The reference that starts at text[at] (an "&"): a decimal one ("&#47;"), a
// hex one ("&#x2F;", "&#X2f;") or a named one of the ASCII signs and marks
// ("&sol;", "&amp;"; names are case-sensitive), each closed by ";". None
// for anything else, a code point past U+10FFFF, a surrogate or U+0000.
inline std::optional<HtmlReference> html_reference(std::string_view text, size_t at) {
  if (at >= text.size() || text[at] != '&') return std::nullopt;
  const size_t semi = text.substr(0, std::min(text.size(), at + kMaxHtmlReference)).find(';', at + 1);
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view body = text.substr(at + 1, semi - at - 1);
  const size_t length = semi - at + 1;
  if (body.size() >= 2 && body[0] == '#') {
    const bool hex = body[1] == 'x' || body[1] == 'X';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return std::nullopt;
    uint32_t cp = 0;
    for (char c : digits) {
      const int v = hex ? hex_digit_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
      if (v < 0) return std::nullopt;
      cp = cp * (hex ? 16u : 10u) + static_cast<uint32_t>(v);
      if (cp > 0x10FFFF) return std::nullopt;
    }
    if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return HtmlReference{cp, length};
  }
  struct Named {
    std::string_view name;
    char c;
  };
  static constexpr Named kNamed[] = {
      {"amp", '&'},    {"lt", '<'},     {"gt", '>'},      {"quot", '"'},    {"apos", '\''},  {"sol", '/'},
      {"bsol", '\\'}, {"plus", '+'},   {"equals", '='},  {"period", '.'},  {"lowbar", '_'},  {"colon", ':'},
      {"semi", ';'},   {"comma", ','},  {"excl", '!'},    {"quest", '?'},   {"num", '#'},     {"dollar", '$'},
      {"percnt", '%'}, {"ast", '*'},    {"commat", '@'},  {"lpar", '('},    {"rpar", ')'},    {"lsqb", '['},
      {"rsqb", ']'},   {"lcub", '{'},   {"rcub", '}'},    {"verbar", '|'},  {"grave", '`'},   {"Hat", '^'},
  };
  for (const Named& n : kNamed) {
    if (body == n.name) return HtmlReference{static_cast<unsigned char>(n.c), length};
  }
  return std::nullopt;
}

// Whether text[at, end) (from an "&" to the end of the text) could be the
// start of a reference that the end cut short.
inline bool html_reference_start(std::string_view text, size_t at, size_t end) {
  if (at >= end || text[at] != '&' || end - at >= kMaxHtmlReference) return false;
  const std::string_view rest = text.substr(at + 1, end - at - 1);
  if (!rest.empty() && rest[0] == '#') {
    size_t i = 1;
    if (i < rest.size() && (rest[i] == 'x' || rest[i] == 'X')) ++i;
    for (; i < rest.size(); ++i) {
      if (hex_digit_value(rest[i]) < 0) return false;
    }
    return true;
  }
  for (char c : rest) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Appends the UTF-8 bytes of the code point `cp` (at most 0x10FFFF; the
// caller has ruled out lone surrogates where they matter).
inline void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace zelph
