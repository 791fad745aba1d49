// Counting background tasks that outlive the request that started them, so
// that shutdown can wait for them (util/async.hpp: wait_idle). Plain std; any
// thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace zelph {

// Counts background tasks that outlive the request that started them, so
// that shutdown can wait for their work before the last persist. Any thread.
class TaskTracker {
 public:
  // Held by a running task; the task counts until the token is destroyed.
  class Token {
   public:
    Token() = default;
    Token(Token&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Token& operator=(Token&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    friend class TaskTracker;
    explicit Token(TaskTracker* owner) : owner_(owner) {}
    void release() {
      if (owner_ != nullptr) owner_->running_.fetch_sub(1, std::memory_order_acq_rel);
      owner_ = nullptr;
    }
    TaskTracker* owner_ = nullptr;
  };

  // The tracker must outlive every token.
  Token start() {
    running_.fetch_add(1, std::memory_order_acq_rel);
    return Token(this);
  }
  size_t running() const { return running_.load(std::memory_order_acquire); }

 private:
  std::atomic<size_t> running_{0};
};

}  // namespace zelph
