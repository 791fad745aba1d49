// Byte scanning shared by the JSON reader and writer: finding the next byte
// a JSON string cannot carry as it is, eight bytes at a time, and checking
// one UTF-8 sequence in place. Inline pure functions; any thread.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelph::json_chars {

// True for the bytes `find_special` stops at.
inline bool is_special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// For eight bytes read as one little-endian word: non-zero when one of them
// is special, and then the lowest set bit stands in the first such byte.
inline uint64_t special_bytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Each term flags its lowest matching byte exactly (borrows only run
  // upwards), so the lowest flag of their union is the first match.
  const uint64_t control = (w - kOnes * 0x20) & ~w;
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t quote = (q - kOnes) & ~q;
  const uint64_t b = w ^ (kOnes * '\\');
  const uint64_t backslash = (b - kOnes) & ~b;
  return ((control | quote | backslash) & kHigh) | (w & kHigh);
}

// Index of the first special byte among the 16 bytes at `p` (all of which
// must be readable), 16 when none is: the one step that settles most keys
// and short values.
inline size_t find_special_16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i last_control = _mm_set1_epi8(0x1F);
  const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                 _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                    _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control), v));
  const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
  return mask == 0 ? 16 : static_cast<size_t>(std::countr_zero(mask));
#else
  for (size_t i = 0; i < 16; ++i)
    if (is_special(static_cast<unsigned char>(p[i]))) return i;
  return 16;
#endif
}

// Index of the first byte in [i, n) of `p` that is '"', '\\', a control
// character (below 0x20) or not ASCII (0x80 and above); `n` when none is.
inline size_t find_special(const char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  {
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i last_control = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // max(v, 0x1F) == 0x1F exactly for the bytes 0x00 to 0x1F; the sign
      // bit of each byte marks the bytes of 0x80 and above.
      const __m128i hits = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                        _mm_cmpeq_epi8(_mm_max_epu8(v, last_control), last_control));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hits) | _mm_movemask_epi8(v));
      if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
      i += 16;
    }
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      const uint64_t m = special_bytes(w);
      if (m != 0) return i + static_cast<size_t>(std::countr_zero(m) >> 3);
      i += 8;
    }
  }
  for (; i < n; ++i)
    if (is_special(static_cast<unsigned char>(p[i]))) return i;
  return n;
}

// Length of the well-formed UTF-8 sequence that starts at p[i] (a byte of
// 0x80 or above) within [i, n); 0 when it is not well formed (overlong
// forms, surrogates and code points beyond U+10FFFF included).
inline size_t utf8_sequence(const char* p, size_t i, size_t n) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char c = b(i);
  if (c >= 0xC2 && c <= 0xDF) return i + 1 < n && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;
    if (c == 0xED && c1 > 0x9F) return 0;
    return (c1 & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80 ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    const unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return (c1 & 0xC0) == 0x80 && (b(i + 2) & 0xC0) == 0x80 && (b(i + 3) & 0xC0) == 0x80 ? 4 : 0;
  }
  return 0;
}

}  // namespace zelph::json_chars
