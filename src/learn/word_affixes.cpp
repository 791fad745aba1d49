#include "learn/word_affixes.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>

namespace zelph {

bool word_affixes_to(std::string_view w, AffixSink sink, void* context) {
  auto f = [&](std::string_view part) { return sink(context, part); };
  // More than twice the longest part may not be stood for.
  if (w.size() > 4 * 2 * kMaxAffixLetters) return false;
  std::array<size_t, 4 * 2 * kMaxAffixLetters + 1> at{};  // byte offset of each character, and the end
  std::array<size_t, 4 * 2 * kMaxAffixLetters + 1> letters{};  // letters before each character
  size_t m = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(w.data());
  const auto n = static_cast<int32_t>(w.size());
  for (int32_t i = 0; i < n;) {
    at[m] = static_cast<size_t>(i);
    UChar32 c = 0;
    U8_NEXT(p, i, n, c);
    letters[m + 1] = letters[m] + (c >= 0 && (U_GET_GC_MASK(c) & U_GC_L_MASK) != 0 ? 1 : 0);
    ++m;
  }
  at[m] = w.size();
  if (m > 2 * kMaxAffixLetters) return false;
  const size_t least = std::max<size_t>(3, (m + 1) / 2);
  for (size_t k = std::min(m, kMaxAffixLetters + 1); k-- > least;) {
    if (letters[k] >= 3 && f(w.substr(0, at[k]))) return true;
    if (letters[m] - letters[m - k] >= 3 && f(w.substr(at[m - k]))) return true;
  }
  return false;
}

}  // namespace zelph
