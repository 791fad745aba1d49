// The tool choice: answering a request that offers tools with the call of one
// of them, when a decision picks the tool and its arguments fill from the
// question. The candidates are rebuilt from the tools' JSON Schemas on every
// request. Called from request coroutines (through choose_tool).
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "api/chat_message.hpp"
#include "planner/slots.hpp"

namespace zelph {

// A tool whose parameters the question fills, with the values filled (in
// fill order).
struct ToolCandidate {
  const ToolSpec* tool = nullptr;  // points into the request's tools
  boost::json::object arguments;
};

// Walks a request's tools in order, yielding the ones that may be offered.
// Holds references to its arguments, which must outlive it.
class ToolCandidateCursor {
 public:
  ToolCandidateCursor(const std::vector<ToolSpec>& tools, const std::vector<std::string>& allow_tools,
                      const SlotQuestion& question)
      : tools_(tools), allow_(allow_tools), question_(question) {}

  // The next tool, in request order, that the allow list admits (when it is
  // not empty), whose schema converts, whose slots fill from the question
  // without preset values and whose fill uses every date, code and number of
  // the question; none when the tools are exhausted.
  std::optional<ToolCandidate> next_tool_candidate();

 private:
  const std::vector<ToolSpec>& tools_;
  const std::vector<std::string>& allow_;
  const SlotQuestion& question_;
  size_t next_ = 0;
};

}  // namespace zelph
