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
std::variant<boost::json::value, BodyRejection> extract_json_value(const std::optional<std::string>& content_type,
                                                                   const CollectedBody& body);

}  // namespace zelph
