// Regular-expression helpers shared by every place that compiles a
// configured or client-supplied pattern with RE2. Pure functions; any thread.
// A compiled pattern may be searched from many threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace re2 {
class RE2;
}

namespace zelph {

// The pattern in the syntax the installed RE2 accepts: named groups written
// `(?<name>...)` become `(?P<name>...)` (the older RE2 only knows the second
// spelling). Escapes and character classes are left alone, and look-behind
// `(?<=` / `(?<!` is not touched, so RE2 still refuses it.
std::string re2_syntax(std::string_view pattern);

// `pattern` compiled with the engine's default options, after re2_syntax and
// between `prefix` and `suffix` (RE2 text a caller adds around it, such as
// anchors). Fails with the engine's description of the fault ("missing ): (",
// "invalid named capture group: (?<1>"), whose quoted fragment is the
// caller's pattern as written: never the rewritten spelling, never `prefix`
// or `suffix`. Nothing is written to standard error.
Result<std::shared_ptr<const re2::RE2>> compile_pattern(std::string_view pattern, std::string_view prefix = {},
                                                        std::string_view suffix = {});

// The most RE2 may spend on compiling one client-supplied pattern, and the
// largest compiled program such a pattern may have. A request may carry many
// tools, each compiled afresh, so a client's pattern gets a budget far below
// the engine's default.
inline constexpr int64_t kClientPatternMaxMem = 256 * 1024;
inline constexpr int kClientPatternMaxProgram = 4000;

// As compile_pattern, for a pattern a client sent: compiled under
// kClientPatternMaxMem, and refused with "pattern too large: program size {}
// above {}" when its program is larger than kClientPatternMaxProgram.
Result<std::shared_ptr<const re2::RE2>> compile_client_pattern(std::string_view pattern, std::string_view prefix = {},
                                                               std::string_view suffix = {});

}  // namespace zelph
