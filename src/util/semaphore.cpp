/*
 * Counts free permits under a mutex; each successful try_acquire() is balanced by one give_back().
 */
#include "util/semaphore.hpp"

namespace zelph {

void Permit::release() {
  if (sem_ != nullptr) {
    sem_->give_back();
    // Makes a repeated release, such as the destructor's, do nothing.
    sem_ = nullptr;
  }
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lk(mu_);
  if (available_ == 0) return std::nullopt;
  --available_;
  return Permit(this);
}

size_t Semaphore::available() const {
  std::lock_guard lk(mu_);
  return available_;
}

void Semaphore::give_back() {
  std::lock_guard lk(mu_);
  ++available_;
}

}  // namespace zelph
