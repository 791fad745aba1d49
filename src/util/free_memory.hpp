// Hands a thread's free heap memory back to the system after large work (a
// request body or an answer of megabytes parsed, written and dropped).
//
// Why it is needed: the allocator keeps the pages a thread freed for that
// thread's next allocations and gives them back only on later calls into it.
// A shard that parsed a 30 MB request, or wrote a 30 MB answer, and then
// serves small ones, or none, would keep those pages for good, and every
// shard keeps those of the largest exchange it served.
//
// What it costs: the calling thread hands its heap over as a thread's that
// ended (see free_memory.cpp), usually a fraction of a millisecond, and the
// allocations after it start a fresh heap; the collection that returns the
// process's free segments runs on a thread of its own. Done after every
// large request under a stream of them, giving back doubled the CPU a 1 MiB
// request costs; so a shard gives back once it has had no large work for
// kQuietPeriod, and memory it would hand back meanwhile is what its next
// large requests reuse. A pool thread does the same after the steps placed
// there (below); an import, a learn call or a large answer's text gives back
// at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "util/clock.hpp"

namespace zelph {

// Work on this many bytes of input or more counts as large.
inline constexpr size_t kLargeWorkBytes = size_t{1} << 20;

// Returns the free memory of the calling thread's heap to the system.
void return_free_memory();

// How long a shard waits after its last large work before it gives back.
inline constexpr std::chrono::milliseconds kQuietPeriod{100};

// Gives back the free memory of the thread that runs `ex` (a shard: an
// io_context that one thread runs) once no large work has ended on it for
// kQuietPeriod: each call moves the give-back that far on. From the thread
// that runs `ex`.
void return_free_memory_when_quiet(const boost::asio::any_io_executor& ex);

// The blocking pool's side of the same rule: a pool thread notes the large
// work it ran (note_large_work_here), and gives back once it has had none
// for kQuietPeriod (give_back_when_quiet_here, from its own loop), so a pool
// thread that parsed a 16 MiB body and then waits for work keeps none of
// it, while a stream of such steps keeps reusing its pages. Thread-local:
// both from the thread whose heap it is.
void note_large_work_here();
// When the calling thread's give-back is due (its last large work ended
// kQuietPeriod before), or none when it owes none.
std::optional<GatewayClock::time_point> give_back_due_here();
// Gives back the calling thread's free memory when it is due.
void give_back_when_quiet_here();

// How long the allocator keeps pages it was given back before it returns
// them to the system, under a stream of work: a request of megabytes frees
// its buffers and the next one takes the same pages, instead of faulting
// every page in again (with mimalloc's default, 25 ms, a stream of 2 MB
// requests cost four times the CPU). As long as a shard's quiet period: the
// memory the give-back finds is what it was (longer, 250 ms, left 30% more
// resident after bursts of 28 MiB requests).
inline constexpr std::chrono::milliseconds kFreedPagesKept{100};

// Sets the allocator's policies (kFreedPagesKept), where the operator's
// environment does not set them. Once, at start, before the threads.
void set_allocator_policies();

// How many times return_free_memory() has run in this process.
uint64_t memory_give_backs();

// Calls return_free_memory() when destroyed, if marked by then: put one
// beside large work on the blocking pool, mark it once the work turns out
// large.
class FreeMemoryAfter {
 public:
  FreeMemoryAfter() = default;
  FreeMemoryAfter(const FreeMemoryAfter&) = delete;
  FreeMemoryAfter& operator=(const FreeMemoryAfter&) = delete;
  ~FreeMemoryAfter() {
    if (large_) return_free_memory();
  }
  // Marks the work large when `bytes` reaches kLargeWorkBytes.
  void note(size_t bytes) { large_ = large_ || bytes >= kLargeWorkBytes; }
  bool large() const { return large_; }

 private:
  bool large_ = false;
};

}  // namespace zelph
