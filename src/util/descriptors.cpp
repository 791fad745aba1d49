/*
 * Adjusts the descriptor limit through getrlimit and setrlimit, and sorts errno values into local
 * shortages and other failures.
 */
#include "util/descriptors.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace zelph {

uint64_t raise_descriptor_limit() {
  struct rlimit lim {};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    struct rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // If the raise is refused, lim keeps the soft limit first read.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<uint64_t>(lim.rlim_cur);
}

bool is_local_shortage(int errno_value) {
  return errno_value == EMFILE || errno_value == ENFILE || errno_value == ENOBUFS || errno_value == ENOMEM;
}

bool is_local_shortage(const boost::system::error_code& ec) {
  // Numbers of another category aren't errno values, even when equal.
  return ec.category() == boost::system::system_category() && is_local_shortage(ec.value());
}

}  // namespace zelph
