// The `check` command: brings the gateway up from the configuration and
// prints what it holds. Runs as a coroutine on the process's io_context;
// start-up blocks its worker while nothing else runs yet.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "config/config.hpp"
#include "router/router.hpp"
#include "util/error.hpp"

namespace zelph {

// What `check` prints for an assembled Router: "config ok", one padded line
// per configured model in file order, then the prompt names in byte order.
// Every line ends with a line feed.
std::string check_report(const Router& router);

// The body of `check`: assembles the gateway (its error is the command's,
// unchanged, and nothing is printed), warns of each key variable that is
// named but holds no key (warn_of_keyless_variables, as `serve` does) and
// writes check_report to standard output.
boost::asio::awaitable<Result<void>> run_check(Config config);

}  // namespace zelph
