// Hands the calling thread's free heap memory back to the system after large
// work (a request body of megabytes parsed, answered and dropped).
//
// Why it is needed: the allocator keeps the pages a thread freed for that
// thread's next allocations and gives them back only on later calls into it.
// A shard that parsed a 30 MB request and then serves small ones, or none,
// would keep those pages for good, and every shard keeps those of the
// largest request it served. Giving them back once, right after such work,
// costs a few system calls there and nothing on the ordinary request.
//
// Any thread; it acts on the caller's own heap (and, with mimalloc, on the
// process's cache of free segments).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelph {

// Work on this many bytes of input or more counts as large.
inline constexpr size_t kLargeWorkBytes = size_t{1} << 20;

// Returns the free memory of the calling thread's heap to the system.
void return_free_memory();
// How many times return_free_memory() has run in this process.
uint64_t memory_give_backs();

// Calls return_free_memory() when destroyed, if marked by then: put one
// beside large work, mark it once the work turns out large.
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
