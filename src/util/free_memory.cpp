#include "util/free_memory.hpp"

#include <malloc.h>

#include <atomic>
#include <mutex>
#include <unistd.h>

#if defined(ZELPHGW_HAVE_MIMALLOC_H)
#include <mimalloc.h>
// Present only when the executable is linked with mimalloc (see
// CMakeLists.txt); the tests and the sanitizer builds use the C library's
// allocator, and these are then null.
#pragma weak mi_collect
#pragma weak mi_option_get
#pragma weak mi_option_set
#pragma weak mi_thread_done
#endif

namespace zelph {

namespace {

std::atomic<uint64_t> g_give_backs{0};

#if defined(ZELPHGW_HAVE_MIMALLOC_H)
#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kDelayOption = mi_option_purge_delay;
constexpr mi_option_t kAbandonedOption = mi_option_abandoned_page_purge;
#else
constexpr mi_option_t kDelayOption = mi_option_decommit_delay;
constexpr mi_option_t kAbandonedOption = mi_option_abandoned_page_decommit;
#endif

// mimalloc hands the free spans of a thread's segments back to the system
// only some milliseconds after they were freed, and then only when that
// thread takes a new page from the same segment: a shard that goes quiet
// after a large request would keep them for good. So, after large work:
//  1. a forced collection frees the thread's empty pages, with the delay at
//     0 so that their spans go back at once;
//  2. the thread's heap is then handed over as a thread's that ended, which
//     gives back every free span still waiting (the option that forces this
//     is on meanwhile). The blocks still in use stay where they are, and the
//     thread's next allocation starts a fresh heap that takes those segments
//     back as it needs room.
// The two options are the process's: they hold those values while any
// thread gives back, then the values from before.
std::mutex g_options_mu;
int g_giving_back = 0;      // guarded by g_options_mu
long g_saved_delay = 0;     // guarded by g_options_mu
long g_saved_abandoned = 0;  // guarded by g_options_mu

bool give_back_with_mimalloc() {
  if (mi_collect == nullptr || mi_option_get == nullptr || mi_option_set == nullptr || mi_thread_done == nullptr) {
    return false;
  }
  // The main thread's heap is the process's own and is never handed over.
  const bool main_thread = ::gettid() == ::getpid();
  {
    std::lock_guard lock(g_options_mu);
    if (g_giving_back++ == 0) {
      g_saved_delay = mi_option_get(kDelayOption);
      g_saved_abandoned = mi_option_get(kAbandonedOption);
      mi_option_set(kDelayOption, 0);
      mi_option_set(kAbandonedOption, 1);
    }
  }
  mi_collect(true);
  if (!main_thread) mi_thread_done();
  std::lock_guard lock(g_options_mu);
  if (--g_giving_back == 0) {
    mi_option_set(kDelayOption, g_saved_delay);
    mi_option_set(kAbandonedOption, g_saved_abandoned);
  }
  return true;
}
#else
bool give_back_with_mimalloc() { return false; }
#endif

}  // namespace

void return_free_memory() {
  g_give_backs.fetch_add(1, std::memory_order_relaxed);
  if (give_back_with_mimalloc()) return;
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

uint64_t memory_give_backs() { return g_give_backs.load(std::memory_order_relaxed); }

}  // namespace zelph
