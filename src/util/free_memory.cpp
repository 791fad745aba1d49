#include "util/free_memory.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <malloc.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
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

#include "util/timer.hpp"

namespace zelph {

namespace {

std::atomic<uint64_t> g_give_backs{0};

#if defined(ZELPHGW_HAVE_MIMALLOC_H)
#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kAbandonedOption = mi_option_abandoned_page_purge;
#else
constexpr mi_option_t kAbandonedOption = mi_option_abandoned_page_decommit;
#endif

// mimalloc hands the free spans of a thread's segments back to the system
// only some milliseconds after they were freed, and then only when that
// thread takes a new page from the same segment: a shard that goes quiet
// after a large request would keep them for good. So, after large work:
//  1. a forced collection frees the thread's empty pages and the process's
//     cached free segments;
//  2. the thread's heap is then handed over as a thread's that ended, which
//     gives back every free span still waiting (the option that forces this
//     is on meanwhile). The blocks still in use stay where they are, and the
//     thread's next allocation starts a fresh heap that takes those segments
//     back as it needs room.
// The option is the process's: it holds that value while any thread gives
// back, then the value from before (another thread handing its heap over
// meanwhile decommits more at once, nothing worse).
std::mutex g_options_mu;
int g_giving_back = 0;      // guarded by g_options_mu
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
      g_saved_abandoned = mi_option_get(kAbandonedOption);
      mi_option_set(kAbandonedOption, 1);
    }
  }
  mi_collect(true);
  if (!main_thread) mi_thread_done();
  std::lock_guard lock(g_options_mu);
  if (--g_giving_back == 0) {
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

namespace {

// The shards with a give-back waiting for quiet: the time it is due, by the
// shard's io_context. An entry lives as long as its timer's wait, which
// takes it out when it gives back or is dropped (the io_context going away).
struct QuietShards {
  std::mutex mu;
  std::unordered_map<const void*, GatewayClock::time_point> due;  // guarded by mu
};

QuietShards& quiet_shards() {
  static QuietShards* shards = new QuietShards();  // never destroyed: shards may outlive static destruction
  return *shards;
}

// The wait of one shard's give-back: when it fires before the time due (a
// later call moved it on), it waits again.
struct QuietWait {
  std::shared_ptr<Timer> timer;
  const void* shard;
  bool gave_back = false;

  QuietWait(std::shared_ptr<Timer> t, const void* s) : timer(std::move(t)), shard(s) {}
  QuietWait(QuietWait&& o) noexcept : timer(std::move(o.timer)), shard(o.shard), gave_back(o.gave_back) {
    o.shard = nullptr;
  }
  QuietWait(const QuietWait&) = delete;
  QuietWait& operator=(const QuietWait&) = delete;
  QuietWait& operator=(QuietWait&&) = delete;
  ~QuietWait() {
    // Dropped unrun (its io_context went away): the next large work waits anew.
    if (shard == nullptr || gave_back) return;
    QuietShards& q = quiet_shards();
    std::lock_guard lock(q.mu);
    q.due.erase(shard);
  }

  void operator()(const boost::system::error_code&) {
    QuietShards& q = quiet_shards();
    std::optional<GatewayClock::time_point> later;
    {
      std::lock_guard lock(q.mu);
      auto it = q.due.find(shard);
      if (it != q.due.end() && GatewayClock::now() < it->second) {
        later = it->second;
      } else {
        q.due.erase(shard);
      }
    }
    if (later) {
      timer->expires_at(*later);
      std::shared_ptr<Timer> t = timer;
      t->async_wait(std::move(*this));
      return;
    }
    gave_back = true;
    return_free_memory();
  }
};

}  // namespace

void return_free_memory_when_quiet(const boost::asio::any_io_executor& ex) {
  const void* shard = &boost::asio::query(ex, boost::asio::execution::context);
  const GatewayClock::time_point due = GatewayClock::now() + kQuietPeriod;
  QuietShards& q = quiet_shards();
  {
    std::lock_guard lock(q.mu);
    auto [it, fresh] = q.due.try_emplace(shard, due);
    if (!fresh) {
      it->second = due;  // the waiting give-back moves on
      return;
    }
  }
  auto timer = std::make_shared<Timer>(ex);
  timer->expires_at(due);
  std::shared_ptr<Timer> t = timer;
  t->async_wait(QuietWait(std::move(timer), shard));
}

uint64_t memory_give_backs() { return g_give_backs.load(std::memory_order_relaxed); }

}  // namespace zelph
