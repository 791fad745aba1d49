// Runs a program as a child process and collects its output, for tests that
// exercise the real binary.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelph::test {

struct ProcessResult {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (value) or remove (none) in the child's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;  // empty: the test's working directory
  std::string stdin_text;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// The zelphgw binary, with logging kept quiet unless the test asks otherwise.
ProcessResult run_zelphgw(const std::vector<std::string>& args, ProcessOptions options = {});

// A fresh empty directory under the system's temporary directory.
std::string make_temp_dir();

void write_file(const std::string& path, const std::string& text);

// Runs `act` in a child process that has dropped to `uid` and `gid` (the
// caller must be root), as another local user would: what it creates is
// theirs. True when the child switched and `act` returned true. `act` runs
// after fork: it should make system calls only.
bool as_user(uid_t uid, gid_t gid, const std::function<bool()>& act);

}  // namespace zelph::test
