// Sums and products of counts that stop at the type's largest value rather
// than wrap: a bound computed from what a client sends stays a bound however
// large the input. Pure; any thread.
#pragma once

#include <limits>
#include <type_traits>

namespace zelph {

template <typename T>
constexpr T saturating_add(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : static_cast<T>(a + b);
}

template <typename T>
constexpr T saturating_mul(T a, T b) {
  static_assert(std::is_unsigned_v<T>);
  return b != 0 && a > std::numeric_limits<T>::max() / b ? std::numeric_limits<T>::max() : static_cast<T>(a * b);
}

}  // namespace zelph
