// The plan that flows through the plan stage (a catalog operation and its
// parameters) and what the executor returns for it. Plain values; any thread.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace zelph {

struct Plan {
  std::string op;             // an operation name, or "UNSUPPORTED"
  boost::json::value params;  // normally an object; validation treats any other kind as empty
};

// The success value of an executor call.
struct ExecutorOutcome {
  std::optional<std::string> answer;  // the reply's "answer" member when it is a string
  // The reply's "data" member when present (null included), else the whole
  // reply. A large one lives in an arena of its own: move it by
  // construction, since assigning it into other storage copies it.
  boost::json::value data;
};

}  // namespace zelph
