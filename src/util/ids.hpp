// Random identifiers: version-4 UUIDs from the operating system's random
// source, written as 32 lower-case hex digits. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace zelph {

// 32 lower-case hex digits of a fresh random version-4 UUID.
std::string random_id();

// `prefix` followed by random_id(), e.g. "call_…", "chatcmpl-…".
std::string prefixed_id(std::string_view prefix);

}  // namespace zelph
