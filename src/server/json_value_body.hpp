// The JSON body of the administration endpoints that take any JSON value
// (learning, route import): the same content-type, size and syntax checks as
// the record readers, giving the parsed value. Pure; called from the
// request's coroutine.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <variant>

#include "api/json_body.hpp"

namespace zelph {

// The body as one JSON value: 415 without a JSON content type, 413 over the
// limit, 400 for a receive failure or text that is not JSON (the parser's
// message with its position). A key given twice in one object keeps its
// first place and the later value; whatever follows the value is not read.
// A body of kArenaBodyBytes or more is parsed into a BlockArena of its own
// (util/block_arena.hpp), held by the value and given back whole when the
// last piece of it goes: a thread that parsed one keeps none of its pages.
std::variant<boost::json::value, BodyRejection> extract_json_value(const std::optional<std::string>& content_type,
                                                                   const CollectedBody& body);

// The body size from which extract_json_value parses into an arena.
inline constexpr size_t kArenaBodyBytes = size_t{1} << 20;

}  // namespace zelph
