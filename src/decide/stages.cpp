// The plan stage's home until it is built; the tool choice lives in
// tool_choice.cpp.
#include "decide/stages.hpp"

namespace zelph {

boost::asio::awaitable<std::optional<RouteResult>> run_plan_stage(MonoTime, Router&, const RouteRequest&,
                                                                 const RouteExplanation&) {
  co_return std::nullopt;
}

}  // namespace zelph
