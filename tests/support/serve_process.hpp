// `zelphgw serve` as a child process on a loopback port the system picks, for
// tests that put the real binary under load and faults: start, wait until it
// listens, kill it hard or stop it with SIGTERM, read what it logged. Every wait is
// bounded. One test thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelph::test {

struct ServeOptions {
  std::string config_path;
  // Standard output and error both go here (appended to).
  std::string log_path;
  // Variables to set in the child's environment; ZELPHGW_LOG defaults to
  // "info" and NO_COLOR to "1".
  std::map<std::string, std::string> env;
  std::string cwd;  // empty: the test's working directory
  // Run as this user and group id (the caller must be allowed to switch).
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  // Lowers the child's descriptor limit (soft and hard) to this.
  std::optional<uint64_t> descriptor_limit;
  // How long the gateway may take to listen.
  std::chrono::seconds start_timeout{60};
};

class ServeProcess {
 public:
  // Starts the gateway on a port the system picks and returns once it
  // listens there. Throws std::runtime_error when it ends or does not listen
  // in time, with its log in the message.
  explicit ServeProcess(ServeOptions options);
  // Kills the process (SIGKILL) when it still runs, and reaps it.
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }

  // SIGKILL and reap.
  void kill_hard();
  // SIGTERM, then waits up to `timeout` for the exit; returns the exit
  // status, -1 when ended by a signal, or nullopt when it did not end in
  // time (it is then killed).
  std::optional<int> stop(std::chrono::seconds timeout = std::chrono::seconds(60));
  bool running();
  // Open file descriptors of the process right now (-1 when unknown).
  int open_descriptors() const;
  // Everything logged so far.
  std::string log() const;
  // The log once its whole lines hold every one of `texts`: lines reach the
  // file through the logger's own thread a moment after they are logged,
  // and each in its own time, so a test waits for every line it looks at,
  // never for one and then reads the others. Gives up after `timeout` and
  // returns the log as it is then, for the test's assertions to show.
  std::string log_with(const std::vector<std::string>& texts,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void start();
  ServeOptions options_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace zelph::test
