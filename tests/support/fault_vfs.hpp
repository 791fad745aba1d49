// An SQLite VFS for tests that stands between SQLite and the system's
// default VFS and can make the disk look full: while the fault is on, every
// write to a file fails (or only the next few writes) as a write on a full disk does (SQLITE_FULL), and
// everything else passes through unchanged. A database opened through it
// ("file:<path>?vfs=zelph-fault") is an ordinary file that other
// connections may read and write at the same time. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace zelph::test {

// Registers the VFS once (not as the default); later calls do nothing.
void install_fault_vfs();

// The URI that opens `path` through the VFS.
std::string fault_vfs_uri(const std::string& path);

// Turns the full disk on or off.
void set_disk_full(bool full);
// Makes the next `n` writes fail as on a full disk, then lets writes through.
void fail_next_writes(int64_t n);

// Writes refused since the process started.
uint64_t refused_writes();

}  // namespace zelph::test
