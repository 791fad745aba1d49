// A libcurl client that runs out of descriptors, for the test of how the
// upstream client tells its own shortage from a peer's failure:
// `curl_shortage PORT` sends to 127.0.0.1:PORT through libcurl (a URL with
// user info) and prints one line per step, "<step> <status>" or
// "<step> error <kind>: <message>":
//   warm              one exchange of another client, made and dropped
//                     before descriptors run short (so that nothing runs for
//                     the first time once they have: a sanitizer's checks of
//                     a new type need descriptors of their own)
//   full              every descriptor taken (before the client is made) and
//                     nothing cached to give back
//   pair              two exchanges at once, whose connections stay cached
//                     (the upstream must answer them slowly enough to overlap)
//   full-with-cached  every descriptor taken again: the cached connections
//                     are given back and the connect is tried once more
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <future>
#include <cstdlib>
#include <string>
#include <vector>

#include "providers/http_client.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> exchange(std::shared_ptr<zelph::HttpClient> client, std::string url, bool fresh) {
  zelph::HttpClientRequest req;
  req.url = std::move(url);
  req.body = "{}";
  req.header("Content-Type", "application/json");
  // A connection of its own, never the cached one.
  req.at_most_once = fresh;
  auto resp = co_await client->send(std::move(req));
  if (!resp.ok()) {
    co_return "error " + std::string(zelph::http_error_kind_name(resp.error().kind)) + ": " + resp.error().message;
  }
  auto body = co_await resp->body.read_all();
  if (!body.ok()) co_return "error " + std::string(zelph::http_error_kind_name(body.error().kind));
  co_return std::to_string(resp->status);
}

// Takes every free descriptor; returns them.
std::vector<int> take_all_descriptors() {
  std::vector<int> taken;
  for (;;) {
    const int fd = ::dup(STDERR_FILENO);
    if (fd < 0) return taken;
    taken.push_back(fd);
  }
}

void give_back(std::vector<int>& fds, size_t n) {
  while (n-- > 0 && !fds.empty()) {
    ::close(fds.back());
    fds.pop_back();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: curl_shortage PORT\n");
    return 2;
  }
  const std::string url = std::string("http://user@127.0.0.1:") + argv[1] + "/v1/embeddings";
  asio::io_context ioc;
  // The io_context's reactor (and its descriptors) exists before they run out.
  asio::steady_timer reactor(ioc);
  zelph::HttpClientOptions options;
  options.pool_idle_timeout = std::chrono::seconds(90);
  std::shared_ptr<zelph::HttpClient> client;
  auto run_steps = [&](const char* name, int count) {
    std::vector<std::future<std::string>> done;
    for (int i = 0; i < count; ++i) done.push_back(asio::co_spawn(ioc, exchange(client, url, true), asio::use_future));
    ioc.restart();
    ioc.run();
    for (auto& d : done) std::printf("%s %s\n", name, d.get().c_str());
    std::fflush(stdout);
  };

  {
    auto warm = zelph::HttpClient::create(ioc.get_executor(), options);
    if (!warm.ok()) return 1;
    client = *warm;
  }
  run_steps("warm", 1);
  client.reset();
  ioc.restart();
  ioc.run();

  std::vector<int> taken = take_all_descriptors();
  auto created = zelph::HttpClient::create(ioc.get_executor(), options);
  if (!created.ok()) return 1;
  client = *created;
  run_steps("full", 1);
  give_back(taken, taken.size());
  run_steps("pair", 2);
  taken = take_all_descriptors();
  run_steps("full-with-cached", 1);
  give_back(taken, taken.size());
  return 0;
}
