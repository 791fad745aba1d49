// Header text the server is willing to send: a field name or value that could
// split an answer (CR, LF or NUL) is dropped, never sent. Pure; any thread.
#pragma once

#include <algorithm>
#include <string_view>

namespace zelph {

inline bool header_text_ok(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace zelph
