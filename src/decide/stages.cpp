#include "decide/stages.hpp"

namespace zelph {

boost::asio::awaitable<std::optional<RouteResult>> choose_tool(MonoTime, Router&, const RouteRequest&,
                                                              const RouteExplanation&) {
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<RouteResult>> run_plan_stage(MonoTime, Router&, const RouteRequest&,
                                                                 const RouteExplanation&) {
  co_return std::nullopt;
}

}  // namespace zelph
