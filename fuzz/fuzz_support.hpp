// Shared by the fuzz bodies: a failed property aborts the run with its message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelph::fuzz {

[[noreturn]] inline void property_failed(const char* what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  std::abort();
}

#define ZELPHGW_FUZZ_CHECK(cond) \
  do {                           \
    if (!(cond)) ::zelph::fuzz::property_failed(#cond); \
  } while (0)

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace zelph::fuzz

#include <array>

namespace zelph::fuzz {

// The first N-1 pieces of `text` cut at U+001F; the last takes the rest.
// Missing pieces are empty.
template <size_t N>
std::array<std::string_view, N> split_parts(std::string_view text) {
  std::array<std::string_view, N> out{};
  for (size_t i = 0; i + 1 < N; ++i) {
    const size_t cut = text.find('\x1f');
    if (cut == std::string_view::npos) {
      out[i] = text;
      return out;
    }
    out[i] = text.substr(0, cut);
    text.remove_prefix(cut + 1);
  }
  out[N - 1] = text;
  return out;
}

}  // namespace zelph::fuzz
