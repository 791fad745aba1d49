// Regular-expression helpers shared by every place that compiles a
// configured or client-supplied pattern with RE2. Pure functions; any thread.
// A compiled pattern may be searched from many threads at once.
#pragma once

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

}  // namespace zelph
