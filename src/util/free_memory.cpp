#include "util/free_memory.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <unistd.h>

#if defined(ZELPHGW_HAVE_MIMALLOC_H)
#include <mimalloc.h>
// Present only when the executable is linked with mimalloc (see
// CMakeLists.txt); the tests and the sanitizer builds use the C library's
// allocator, and these are then null.
#pragma weak mi_collect
#pragma weak mi_option_set
#pragma weak mi_thread_done
#endif

#include "util/log.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace {

constexpr std::string_view kMemoryLog = "zelphgw::memory";

std::atomic<uint64_t> g_give_backs{0};

#if defined(ZELPHGW_HAVE_MIMALLOC_H)
// mimalloc hands the free spans of a thread's segments back to the system
// only some milliseconds after they were freed, and then only when that
// thread takes a new page from the same segment: a shard that goes quiet
// after large work would keep them for good. Handing the thread's heap over
// as a thread's that ended frees its empty pages and leaves its segments to
// the process, where any thread's collection can decommit what is free in
// them; the blocks still in use stay where they are, and the thread's next
// allocation starts a fresh heap that takes those segments back as it needs
// room. The hand-over decommits only this thread's own free spans, usually
// in a fraction of a millisecond; the forced collection over the whole
// process (a few milliseconds up to tens, most of it the kernel unmapping
// pages) runs on the collector thread below.
#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kAbandonedOption = mi_option_abandoned_page_purge;
#else
constexpr mi_option_t kAbandonedOption = mi_option_abandoned_page_decommit;
#endif

bool hand_over_heap() {
  if (mi_collect == nullptr || mi_thread_done == nullptr || mi_option_set == nullptr) return false;
  // A segment handed over decommits its free spans at once, those freed in
  // the last few milliseconds too, instead of leaving them to whichever
  // thread takes it back. Only threads that end or give back hand segments
  // over, so the option costs nothing elsewhere.
  static const bool set = (mi_option_set(kAbandonedOption, 1), true);
  (void)set;
  // The main thread's heap is the process's own and is never handed over.
  if (::gettid() != ::getpid()) mi_thread_done();
  return true;
}

void collect_process_memory() { mi_collect(true); }

#if MI_MALLOC_VERSION >= 210
constexpr mi_option_t kFreedPagesOption = mi_option_purge_delay;
#else
constexpr mi_option_t kFreedPagesOption = mi_option_decommit_delay;
#endif

void set_allocator_defaults() {
  // mimalloc has read its options from the environment by now: one the
  // operator set there (by any of its names) is left as set.
  for (const char* name : {"MIMALLOC_PURGE_DELAY", "MIMALLOC_DECOMMIT_DELAY", "MIMALLOC_RESET_DELAY"}) {
    if (std::getenv(name) != nullptr) return;
  }
  if (mi_option_set != nullptr) mi_option_set(kFreedPagesOption, kFreedPagesKept.count());
}
#else
void set_allocator_defaults() {}
bool hand_over_heap() { return false; }
void collect_process_memory() {}
#endif

// The thread that runs the expensive half of every give-back: mimalloc's
// forced collection (the segments handed over, and the process's cache of
// free segments, decommitted) or, on the C library's allocator, malloc_trim.
// Requests that arrive while it works are served by one more run.
class Collector {
 public:
  void request(bool with_mimalloc) {
    {
      std::lock_guard lock(mu_);
      (with_mimalloc ? mimalloc_due_ : trim_due_) = true;
      if (!started_) {
        // At the system's thread limit the thread cannot be made: the work
        // waits, and the next give-back tries again.
        try {
          std::thread([this] { run(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
        }
      }
    }
    wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    for (;;) {
      bool mimalloc = false;
      bool trim = false;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [this] { return mimalloc_due_ || trim_due_; });
        mimalloc = std::exchange(mimalloc_due_, false);
        trim = std::exchange(trim_due_, false);
      }
      const auto start = std::chrono::steady_clock::now();
      if (mimalloc) collect_process_memory();
#if defined(__GLIBC__)
      if (trim) ::malloc_trim(0);
#endif
      log::debug(kMemoryLog, "free memory collected", {{"took_us", micros_since(start)}});
    }
  }

  static int64_t micros_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;       // guarded by mu_
  bool mimalloc_due_ = false;  // guarded by mu_
  bool trim_due_ = false;      // guarded by mu_
};

Collector& collector() {
  // Never destroyed: its thread waits on it until the process ends.
  static Collector* c = new Collector();
  return *c;
}

}  // namespace

void return_free_memory() {
  g_give_backs.fetch_add(1, std::memory_order_relaxed);
  const auto start = std::chrono::steady_clock::now();
  const bool with_mimalloc = hand_over_heap();
  log::debug(kMemoryLog, "heap handed over",
             {{"held_us", std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                              start).count()}});
  collector().request(with_mimalloc);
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

namespace {
// The end of the calling pool thread's last large work, while its give-back
// is owed.
thread_local std::optional<GatewayClock::time_point> t_large_work_ended;
}  // namespace

void note_large_work_here() { t_large_work_ended = GatewayClock::now(); }

std::optional<GatewayClock::time_point> give_back_due_here() {
  if (!t_large_work_ended) return std::nullopt;
  return *t_large_work_ended + kQuietPeriod;
}

void give_back_when_quiet_here() {
  const auto due = give_back_due_here();
  if (!due || GatewayClock::now() < *due) return;
  t_large_work_ended.reset();
  return_free_memory();
}

void set_allocator_policies() { set_allocator_defaults(); }

uint64_t memory_give_backs() { return g_give_backs.load(std::memory_order_relaxed); }

}  // namespace zelph
