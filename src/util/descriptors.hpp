// The process's file descriptors: its limit, and telling a shortage of the
// process's own (descriptors, kernel memory for sockets) from a failure of
// the peer it was meant to reach. Plain functions; any thread.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>

namespace zelph {

// Raises the process's soft descriptor limit to its hard limit and returns
// the soft limit then in force (0 when it cannot be read or is unlimited).
uint64_t raise_descriptor_limit();

// Whether a failed system call failed for want of the process's or the
// system's own resources (EMFILE, ENFILE, ENOBUFS, ENOMEM) rather than
// because of whatever it was meant to reach.
bool is_local_shortage(int errno_value);
bool is_local_shortage(const boost::system::error_code& ec);

}  // namespace zelph
