/*
 * Wraps SQLite's default VFS so that writes can be refused on demand while the other file and VFS
 * calls are forwarded. install_fault_vfs finds the default VFS and registers a second one. From
 * then on fault_open builds a two-part file record, and the fault_ functions in kFaultMethods hand
 * each call to the inner file. fault_write alone consults the switches, which are process-wide
 * atomics shared by all files and connections opened through this VFS. Installation has to come
 * before opening a database by the URI, since the forwarders rely on g_root.
 */
#include "support/fault_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace zelph::test {
namespace {

std::atomic<bool> g_disk_full{false};
std::atomic<int64_t> g_fail_next{0};
std::atomic<uint64_t> g_refused{0};
sqlite3_vfs* g_root = nullptr;  // the default VFS, set once by install_fault_vfs

// Our file record, followed in the same allocation by the default VFS's own.
struct FaultFile {
  // Has to stay the first member: SQLite sees only a sqlite3_file pointer, and the casts in
  // real_of and fault_open rely on both having the same address.
  sqlite3_file base;
  // Points into the same allocation, just behind this record, so it is never freed on its own.
  sqlite3_file* real;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int fault_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int fault_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  return real_of(f)->pMethods->xRead(real_of(f), buf, n, off);
}
// Takes one of the writes that are to fail, if any are left.
bool take_failing_write() {
  // A failed exchange reloads `left`, so the loop ends either by taking one failure or by seeing
  // none left. With the count at 1 and two threads writing, one moves it to 0 and the other
  // reloads 0 and stops, so the count never drops below zero here.
  int64_t left = g_fail_next.load();
  while (left > 0 && !g_fail_next.compare_exchange_weak(left, left - 1)) {
  }
  // `left` still holds the value from before the decrement, so taking the last failure (1 to 0)
  // also returns true.
  return left > 0;
}

int fault_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // The full-disk switch is tested first, so writes refused by it do not use up the counted
  // failures.
  if (g_disk_full.load() || take_failing_write()) {
    g_refused.fetch_add(1);
    return SQLITE_FULL;
  }
  return real_of(f)->pMethods->xWrite(real_of(f), buf, n, off);
}
// Forwarded even while writes are refused, so a file can still be shrunk or synced then.
int fault_truncate(sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); }
int fault_sync(sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); }
int fault_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_of(f)->pMethods->xFileSize(real_of(f), size); }
int fault_lock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xLock(real_of(f), level); }
int fault_unlock(sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); }
int fault_check_reserved(sqlite3_file* f, int* out) {
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int fault_file_control(sqlite3_file* f, int op, void* arg) {
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int fault_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int fault_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
// The shared-memory calls serve WAL mode. Changes to that memory do not pass through fault_write,
// so they are neither refused nor counted.
int fault_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int fault_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void fault_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int fault_shm_unmap(sqlite3_file* f, int del) { return real_of(f)->pMethods->xShmUnmap(real_of(f), del); }
int fault_fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return real_of(f)->pMethods->xFetch(real_of(f), off, n, out);
}
int fault_unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return real_of(f)->pMethods->xUnfetch(real_of(f), off, p);
}

// Positional, so the order has to match sqlite3_io_methods. Version 3 tells SQLite that the
// shared-memory and fetch methods exist; the forwarders call them on the inner file unchecked, so
// the default VFS has to provide them too.
const sqlite3_io_methods kFaultMethods = {
    3,
    fault_close,
    fault_read,
    fault_write,
    fault_truncate,
    fault_sync,
    fault_file_size,
    fault_lock,
    fault_unlock,
    fault_check_reserved,
    fault_file_control,
    fault_sector_size,
    fault_device,
    fault_shm_map,
    fault_shm_lock,
    fault_shm_barrier,
    fault_shm_unmap,
    fault_fetch,
    fault_unfetch,
};

int fault_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  // The inner file starts right after our record, in the extra room that szOsFile reserves at
  // installation.
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  // Clearing makes pMethods null unless xOpen sets it, which the test below depends on when an
  // open fails early.
  std::memset(ff->real, 0, static_cast<size_t>(g_root->szOsFile));
  int rc = g_root->xOpen(g_root, name, ff->real, flags, out_flags);
  // SQLite calls xClose whenever pMethods is set, also after a failed open.
  ff->base.pMethods = ff->real->pMethods != nullptr ? &kFaultMethods : nullptr;
  return rc;
}
int fault_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_root->xDelete(g_root, name, sync_dir); }
int fault_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_root->xAccess(g_root, name, flags, out);
}
int fault_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_root->xFullPathname(g_root, name, n, out);
}
int fault_randomness(sqlite3_vfs*, int n, char* out) { return g_root->xRandomness(g_root, n, out); }
int fault_sleep(sqlite3_vfs*, int us) { return g_root->xSleep(g_root, us); }
int fault_current_time(sqlite3_vfs*, double* out) { return g_root->xCurrentTime(g_root, out); }
int fault_last_error(sqlite3_vfs*, int n, char* out) { return g_root->xGetLastError(g_root, n, out); }
int fault_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_root->xCurrentTimeInt64(g_root, out); }

// Static storage, because SQLite keeps the pointer after registration instead of copying the
// struct.
sqlite3_vfs g_fault_vfs;

}  // namespace

void install_fault_vfs() {
  static std::once_flag once;
  // If the lambda throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    g_root = sqlite3_vfs_find(nullptr);
    if (g_root == nullptr) throw std::runtime_error("no default SQLite VFS");
    std::memset(&g_fault_vfs, 0, sizeof g_fault_vfs);
    // Version 2 is what makes SQLite look at xCurrentTimeInt64; the system-call members of version
    // 3 are not offered.
    g_fault_vfs.iVersion = 2;
    // SQLite allocates this many bytes per file. With a 16-byte FaultFile and an inner size of 120
    // it would be 136, the inner file starting at offset 16.
    g_fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_root->szOsFile;
    g_fault_vfs.mxPathname = g_root->mxPathname;
    g_fault_vfs.zName = "zelph-fault";
    g_fault_vfs.xOpen = fault_open;
    g_fault_vfs.xDelete = fault_delete;
    g_fault_vfs.xAccess = fault_access;
    g_fault_vfs.xFullPathname = fault_full_pathname;
    g_fault_vfs.xRandomness = fault_randomness;
    g_fault_vfs.xSleep = fault_sleep;
    g_fault_vfs.xCurrentTime = fault_current_time;
    g_fault_vfs.xGetLastError = fault_last_error;
    g_fault_vfs.xCurrentTimeInt64 = fault_current_time64;
    // The zero keeps the system's VFS as the default, so only connections that name this one can
    // meet a fault.
    if (sqlite3_vfs_register(&g_fault_vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the fault VFS");
  });
}

// The path goes in unescaped, so it must not contain characters with a meaning in URIs, such as
// `?`, `#` or `%`. The open call needs URI handling enabled.
std::string fault_vfs_uri(const std::string& path) { return "file:" + path + "?vfs=zelph-fault"; }

void set_disk_full(bool full) { g_disk_full.store(full); }

// Replaces what was left of an earlier count instead of adding to it; zero cancels it.
void fail_next_writes(int64_t n) { g_fail_next.store(n); }

// Counts refusals of both kinds and is never reset, so a test compares the values before and
// after.
uint64_t refused_writes() { return g_refused.load(); }

}  // namespace zelph::test
