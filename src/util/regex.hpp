// Regular-expression helpers shared by every place that compiles a
// configured or client-supplied pattern with RE2. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelph {

// The pattern in the syntax the installed RE2 accepts: named groups written
// `(?<name>...)` become `(?P<name>...)` (the older RE2 only knows the second
// spelling). Escapes and character classes are left alone, and look-behind
// `(?<=` / `(?<!` is not touched, so RE2 still refuses it.
std::string re2_syntax(std::string_view pattern);

}  // namespace zelph
