// A lock for critical sections that last a microsecond or two: a thread that
// finds it taken spins for a few microseconds before it sleeps. Putting a
// thread to sleep and waking it again costs several times more than such a
// section, and a lock taken on every request of a busy server is often found
// taken for a moment. A holder that is itself descheduled makes the others
// sleep instead of spinning on. Meets the standard Lockable requirements.
//
// The lock is not fair: a sleeper that is woken by an unlock may find the
// lock taken again by the thread that just released it. A holder that works
// through a long list one group at a time therefore releases it between
// groups with unlock_and_let_waiters_in (or holds it through
// GroupLockHold), so that threads already waiting get their turn before the
// next group.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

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

  // Releases the lock and, when threads were waiting for it, returns once
  // as many threads have taken it since as were waiting at the release (so
  // each of them has had its turn unless a newcomer took one), or after
  // kHandOffBound, whichever comes first. Threads that start waiting after
  // the release are not waited for: a steady stream of them cannot hold the
  // caller up. Only for a caller that takes the lock again at once for more
  // bulk work; it spins, yields and then sleeps briefly while it waits.
  void unlock_and_let_waiters_in() {
    const uint64_t waiting_until = arrived_.load(std::memory_order_acquire);
    unlock();
    if (admitted_.load(std::memory_order_acquire) >= waiting_until) return;
    const auto give_up = std::chrono::steady_clock::now() + kHandOffBound;
    for (uint32_t round = 1; admitted_.load(std::memory_order_acquire) < waiting_until; ++round) {
      if (round <= 64) {
        relax();
        continue;
      }
      // A woken sleeper needs a core; on a busy machine this may be ours.
      if (round <= 256) {
        std::this_thread::yield();
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
      if (std::chrono::steady_clock::now() >= give_up) return;
    }
  }

  // Threads waiting for the lock right now (a moment's reading).
  uint64_t waiting() const {
    const uint64_t admitted = admitted_.load(std::memory_order_acquire);
    const uint64_t arrived = arrived_.load(std::memory_order_acquire);
    return arrived > admitted ? arrived - admitted : 0;
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;
  static constexpr int kTakenWithSleepers = 2;
  // How long a waiter spins before it sleeps.
  static constexpr std::chrono::microseconds kSpinFor{10};
  // How long a hand-off waits at most for the waiters to take their turn;
  // reached only when a waiter is kept off every core for that long.
  static constexpr std::chrono::milliseconds kHandOffBound{5};

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void lock_contended() {
    arrived_.fetch_add(1, std::memory_order_acq_rel);
    const auto give_up = std::chrono::steady_clock::now() + kSpinFor;
    for (uint32_t round = 1;; ++round) {
      relax();
      int seen = state_.load(std::memory_order_relaxed);
      if (seen == kFree &&
          state_.compare_exchange_weak(seen, kTaken, std::memory_order_acquire, std::memory_order_relaxed)) {
        admitted_.fetch_add(1, std::memory_order_acq_rel);
        return;
      }
      if (round % 32 == 0 && std::chrono::steady_clock::now() >= give_up) break;
    }
    // Sleeping: the holder's unlock sees kTakenWithSleepers and wakes one.
    while (state_.exchange(kTakenWithSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kTakenWithSleepers, std::memory_order_relaxed);
    }
    admitted_.fetch_add(1, std::memory_order_acq_rel);
  }

  std::atomic<int> state_{kFree};
  // Threads that found the lock taken, and those of them that have since
  // taken it; only the contended path counts, so the free path costs
  // nothing more.
  std::atomic<uint64_t> arrived_{0};
  std::atomic<uint64_t> admitted_{0};
};

// Holds `mu` for one group of a long piece of bulk work, and on release lets
// in the threads that were waiting meanwhile before the next group.
class GroupLockHold {
 public:
  explicit GroupLockHold(SpinThenSleepMutex& mu) : mu_(mu) { mu_.lock(); }
  ~GroupLockHold() { mu_.unlock_and_let_waiters_in(); }
  GroupLockHold(const GroupLockHold&) = delete;
  GroupLockHold& operator=(const GroupLockHold&) = delete;

 private:
  SpinThenSleepMutex& mu_;
};

}  // namespace zelph
