// A server under a small descriptor limit, for the test of the connection
// cap: `capped_server PORT_FILE DESCRIPTORS [HEADER_TIMEOUT_MS]` lowers the
// process's descriptor limit (soft and hard) to DESCRIPTORS, serves GET
// /health on 127.0.0.1 with the header time-out given (300 ms), writes the bound port to PORT_FILE and serves until
// its standard input closes (or for a minute at most). Whatever it logs goes
// to standard error.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "server/listener.hpp"
#include "util/log.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<zelph::HttpResponse> health(zelph::HttpRequest&) {
  co_return zelph::json_text_response(R"({"status":"ok"})");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: capped_server PORT_FILE DESCRIPTORS [HEADER_TIMEOUT_MS]\n");
    return 2;
  }
  const long descriptors = std::strtol(argv[2], nullptr, 10);
  if (descriptors < 16) return 2;
  struct rlimit lim {};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(descriptors);
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  setenv("ZELPHGW_LOG", "warn", 1);
  zelph::log::init_logging();
  asio::io_context ioc;
  zelph::HttpServerOptions options;
  options.limits.header_timeout = std::chrono::milliseconds(argc == 4 ? std::strtol(argv[3], nullptr, 10) : 300);
  options.limits.descriptor_reserve = 16;
  options.limits.shortage_log_interval = std::chrono::seconds(5);
  auto server = zelph::HttpServer::start(ioc.get_executor(), "127.0.0.1", 0, zelph::HttpHandler(health), options);
  if (!server.ok()) {
    std::fprintf(stderr, "start failed: %s\n", server.error().chain_text().c_str());
    return 1;
  }
  {
    std::ofstream out(argv[1]);
    out << (*server)->port() << "\n";
  }
  // Ends when standard input closes or after a minute.
  asio::posix::stream_descriptor in(ioc, ::dup(0));
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        std::array<char, 64> buf;
        for (;;) {
          auto [ec, n] = co_await in.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        ioc.stop();
      },
      asio::detached);
  ioc.run_for(std::chrono::minutes(1));
  std::_Exit(0);
}
