/*
 * Builds a routing request from the parsed arguments, has the router analyse it and prints the
 * explanation as text.
 */
#include "commands/route_command.hpp"

#include <cstdio>

#include "api/offline_lists.hpp"
#include "api/route_report.hpp"
#include "commands/offline_output.hpp"
#include "router/analysis.hpp"
#include "router/router.hpp"
#include "util/log.hpp"

namespace zelph {

RouteRequest route_command_request(const cli::Route& args) {
  RouteRequest req;
  req.messages.push_back(ChatMessage::user(args.question));
  req.context = chunks_from_scores(args.scores);
  req.tags = args.tags;
  return req;
}

Result<void> run_route(const Router& router, const cli::Route& args) {
  RouteExplanation explanation = analyze_request(router, route_command_request(args));
  // Rendered in full before offline_put is called: an error returns from here with nothing yet
  // written.
  ZELPH_TRY_ASSIGN(std::string text, route_explanation_pretty(explanation));
  text.push_back('\n');
  return offline_put(stdout, text);
}

}  // namespace zelph
