// Error values with a chain of context messages, and the Result<T> type that
// every fallible function returns. Plain values: safe to copy and to move
// between threads.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/expected.hpp"

namespace zelph {

// What a failure means to the client that asked, when the code that failed
// knows more than its message says: the request itself was refused, the
// upstream asked to slow down, nothing can serve it for a while, the
// upstreams refused the gateway's own credentials, or the gateway itself ran
// short (of descriptors, say) and no model was at fault.
struct FailureClass {
  enum class Kind { InvalidRequest, RateLimited, Unavailable, CredentialsRefused, Overloaded };
  Kind kind = Kind::InvalidRequest;
  std::string message;  // shown in place of the error's message when not empty
  // The wait before a retry: always for Unavailable and Overloaded; for RateLimited only
  // when an upstream named one.
  std::optional<uint64_t> retry_after_secs;
  bool operator==(const FailureClass&) const = default;
};

// A message plus its causes, outermost first. `context` wraps an error in a
// new outer message, the way each layer says what it was doing.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  // Returns an error whose message is `outer` and whose causes are this
  // error's message followed by its causes.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  const std::string& message() const { return message_; }
  // Causes from the one nearest the message to the innermost.
  const std::vector<std::string>& causes() const { return causes_; }
  // The innermost text: the last cause, or the message when there is none.
  const std::string& root_cause() const { return causes_.empty() ? message_ : causes_.back(); }
  // The failure's class, when one was given; wrapping keeps it.
  const std::optional<FailureClass>& failure_class() const { return class_; }
  Error with_class(FailureClass c) && {
    class_ = std::move(c);
    return std::move(*this);
  }

  // Message and causes joined by ": " on one line.
  std::string chain_text() const;

  // The report printed when a command fails: "Error: " and the message, then
  // "Caused by:" with the causes (indented for one, numbered for several),
  // ending with a line break.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<FailureClass> class_;
};

// Value or Error: what every fallible function returns.
template <typename T>
using Result = Expected<T, Error>;

struct Unit {
  bool operator==(const Unit&) const = default;
};

}  // namespace zelph

#define ZELPH_CONCAT_INNER(a, b) a##b
#define ZELPH_CONCAT(a, b) ZELPH_CONCAT_INNER(a, b)

// Propagates the error of a Result<void> expression.
#define ZELPH_TRY(expr)                                          \
  do {                                                           \
    auto&& zelph_try_r_ = (expr);                                \
    if (!zelph_try_r_.ok()) return std::move(zelph_try_r_).error(); \
  } while (0)

// `ZELPH_TRY_ASSIGN(auto x, f());` declares x from the value or returns the error.
#define ZELPH_TRY_ASSIGN(decl, expr)                                        \
  auto ZELPH_CONCAT(zelph_try_v_, __LINE__) = (expr);                        \
  if (!ZELPH_CONCAT(zelph_try_v_, __LINE__).ok())                            \
    return std::move(ZELPH_CONCAT(zelph_try_v_, __LINE__)).error();          \
  decl = std::move(ZELPH_CONCAT(zelph_try_v_, __LINE__)).value()

// The same two for coroutines.
#define ZELPH_CO_TRY(expr)                                          \
  do {                                                              \
    auto&& zelph_try_r_ = (expr);                                   \
    if (!zelph_try_r_.ok()) co_return std::move(zelph_try_r_).error(); \
  } while (0)

#define ZELPH_CO_TRY_ASSIGN(decl, expr)                                     \
  auto ZELPH_CONCAT(zelph_try_v_, __LINE__) = (expr);                        \
  if (!ZELPH_CONCAT(zelph_try_v_, __LINE__).ok())                            \
    co_return std::move(ZELPH_CONCAT(zelph_try_v_, __LINE__)).error();       \
  decl = std::move(ZELPH_CONCAT(zelph_try_v_, __LINE__)).value()
