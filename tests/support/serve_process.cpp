#include "support/serve_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace zelph::test {
namespace {

// The inodes of the sockets among a process's open descriptors.
std::set<std::string> socket_inodes(const std::string& fd_dir) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(fd_dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (!link_ec && target.starts_with("socket:[") && target.ends_with("]")) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// The port of a listening TCP socket that `pid` holds and the test process
// does not (a child keeps the descriptors it inherited), or 0 while there is
// none. Read from the kernel's socket tables, so that the port is the one the
// child bound itself, never one another process took meanwhile.
uint16_t own_listening_port(pid_t pid, const std::set<std::string>& inherited) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes = socket_inodes(proc + "/fd");
  for (const std::string& i : inherited) inodes.erase(i);
  if (inodes.empty()) return 0;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream f(proc + table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) {
        continue;
      }
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos || !inodes.contains(inode)) continue;
      return static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    }
  }
  return 0;
}

}  // namespace

ServeProcess::ServeProcess(ServeOptions options) : options_(std::move(options)) { start(); }

void ServeProcess::start() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  env["ZELPHGW_LOG"] = "info";
  env["NO_COLOR"] = "1";
  for (const auto& [k, v] : options_.env) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {ZELPHGW_BIN, "-c", options_.config_path, "serve", "--host", "127.0.0.1",
                                   "--port", "0"};
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  int log_fd = ::open(options_.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot open " + options_.log_path);
  // Sockets of this process that the child inherits are not the child's own.
  const std::set<std::string> inherited = socket_inodes("/proc/self/fd");
  pid_ = fork();
  if (pid_ < 0) {
    ::close(log_fd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    int null_fd = ::open("/dev/null", O_RDONLY);
    dup2(null_fd, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    if (!options_.cwd.empty() && chdir(options_.cwd.c_str()) != 0) _exit(127);
    if (options_.gid && (setgroups(0, nullptr) != 0 || setgid(*options_.gid) != 0)) _exit(126);
    if (options_.uid && setuid(*options_.uid) != 0) _exit(126);
    if (options_.descriptor_limit) {
      struct rlimit lim {};
      lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(*options_.descriptor_limit);
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(126);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(log_fd);

  // The gateway asks the system for a free port itself: a port chosen here and
  // released for it could be taken by another test's listener before the
  // gateway binds it, and that listener would then be talked to instead.
  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) throw std::runtime_error("zelphgw serve ended before it listened; its log:\n" + log());
    if ((port_ = own_listening_port(pid_, inherited)) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_hard();
  throw std::runtime_error("zelphgw serve did not listen in time; its log:\n" + log());
}

ServeProcess::~ServeProcess() { kill_hard(); }

bool ServeProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  pid_ = -1;
  return false;
}

void ServeProcess::kill_hard() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<int> ServeProcess::stop(std::chrono::seconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_hard();
  return std::nullopt;
}

int ServeProcess::open_descriptors() const {
  if (pid_ <= 0) return -1;
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

std::string ServeProcess::log() const {
  std::ifstream f(options_.log_path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string ServeProcess::log_with(const std::vector<std::string>& texts, std::chrono::milliseconds timeout) const {
  const auto holds_all = [&texts](const std::string& log) {
    // A line being written may be read in part: only whole lines count.
    const size_t end = log.rfind('\n');
    const std::string_view whole =
        end == std::string::npos ? std::string_view() : std::string_view(log).substr(0, end + 1);
    for (const std::string& t : texts) {
      if (whole.find(t) == std::string_view::npos) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string text = log();
  while (!holds_all(text) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    text = log();
  }
  return text;
}

}  // namespace zelph::test
