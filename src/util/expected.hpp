// Value-or-error, with the error type of the caller's choice: Error chains
// (`Result<T>`), HTTP transport errors, provider errors. Plain value; safe to
// copy and to move between threads when T and E are.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zelph {

class Error;

// Holds either a T or an E. Construct from either (or from anything T can be
// made from); test with ok() or operator bool. value() and error() assert
// which one is held.
template <typename T, typename E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  Expected(const T& v) : v_(std::in_place_index<0>, v) {}
  Expected(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <typename U,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, E> &&
                                        !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  Expected(const E& e) : v_(std::in_place_index<1>, e) {}
  Expected(E&& e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  // Wraps an Error (if any) in an outer message; a value passes through.
  Expected context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return std::move(*this);
    return std::move(std::get<1>(v_)).context(std::move(outer));
  }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or E.
template <typename E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Expected() = default;
  Expected(const E& e) : e_(e) {}
  Expected(E&& e) : e_(std::move(e)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

  Expected context(std::string outer) &&
    requires std::is_same_v<E, Error>
  {
    if (ok()) return {};
    return std::move(*e_).context(std::move(outer));
  }

 private:
  std::optional<E> e_;
};

}  // namespace zelph
