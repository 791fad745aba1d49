// A lock for critical sections that last a microsecond or two: a thread that
// finds it taken spins for a few microseconds before it sleeps. Putting a
// thread to sleep and waking it again costs several times more than such a
// section, and a lock taken on every request of a busy server is often found
// taken for a moment. A holder that is itself descheduled makes the others
// sleep instead of spinning on. Meets the standard Lockable requirements.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace zelph {

class SpinThenSleepMutex {
 public:
  SpinThenSleepMutex() = default;
  SpinThenSleepMutex(const SpinThenSleepMutex&) = delete;
  SpinThenSleepMutex& operator=(const SpinThenSleepMutex&) = delete;

  void lock() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
    lock_contended();
  }

  bool try_lock() {
    int expected = kFree;
    return state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire, std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kTakenWithSleepers) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;
  static constexpr int kTakenWithSleepers = 2;
  // How long a waiter spins before it sleeps.
  static constexpr std::chrono::microseconds kSpinFor{10};

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void lock_contended() {
    const auto give_up = std::chrono::steady_clock::now() + kSpinFor;
    for (uint32_t round = 1;; ++round) {
      relax();
      int seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree &&
          state_.compare_exchange_weak(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
        return;
      }
      if (round % 32 == 0 && std::chrono::steady_clock::now() >= give_up) break;
    }
    // Sleeping: the holder's unlock sees kTakenWithSleepers and wakes one.
    while (state_.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kTakenWithSleepers, std::memory_order_relaxed);
    }
  }

  std::atomic<int> state_{kFree};
};

}  // namespace zelph
