// A counting semaphore whose permits release themselves, for limits that
// refuse rather than wait (model slots). Plain std; any thread. Kept apart
// from the Asio helpers so holders of a permit need not compile Asio.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace zelph {

class Semaphore;

// One permit of a Semaphore; released when destroyed. Movable, not copyable.
class Permit {
 public:
  Permit() = default;
  Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }
  bool held() const { return sem_ != nullptr; }
  void release();

 private:
  friend class Semaphore;
  explicit Permit(Semaphore* s) : sem_(s) {}
  Semaphore* sem_ = nullptr;
};

// A counting semaphore. The semaphore must outlive its permits.
class Semaphore {
 public:
  explicit Semaphore(size_t permits) : available_(permits), total_(permits) {}
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // A permit if one is free right now, otherwise none. Never waits.
  std::optional<Permit> try_acquire();
  size_t available() const;
  size_t total() const { return total_; }

 private:
  friend class Permit;
  void give_back();
  mutable std::mutex mu_;
  size_t available_;  // guarded by mu_
  const size_t total_;
};

}  // namespace zelph
