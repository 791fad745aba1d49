/*
 * Passes messages from many producers to one receiver through a ring buffer that grows on demand.
 * The sending calls reserve a slot and push under mu_, and recv_batch pops a batch under the same
 * lock. The two waiting markers, also kept under mu_, let each side skip a notification nobody is
 * waiting for. Closing either end wakes the sleepers on both conditions. The flush reply and the
 * write tally carry results back under locks of their own.
 */
#include "store/store_channel.hpp"

#include <algorithm>
#include <utility>

namespace zelph {

void StoreWriteTally::add_committed(uint64_t n) {
  std::lock_guard lock(mu_);
  committed_ += n;
}

void StoreWriteTally::add_lost(std::string_view reason, uint64_t n) {
  std::lock_guard lock(mu_);
  lost_ += n;
  if (!first_reason_) first_reason_ = std::string(reason);
}

uint64_t StoreWriteTally::committed() const {
  std::lock_guard lock(mu_);
  return committed_;
}

uint64_t StoreWriteTally::lost() const {
  std::lock_guard lock(mu_);
  return lost_;
}

std::optional<std::string> StoreWriteTally::first_reason() const {
  std::lock_guard lock(mu_);
  return first_reason_;
}

void FlushReply::answer() {
  {
    // Setting the flag under the lock keeps a waiter from missing the notification between testing
    // answered_ and going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    answered_ = true;
  }
  cv_.notify_all();
}

bool FlushReply::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return answered_; });
}

namespace {
// The first space a queue gets, in messages.
constexpr size_t kStoreChannelFirstSpace = 64;
}  // namespace

StoreChannel::StoreChannel(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

bool StoreChannel::reserve_one_locked() {
  if (size_ < ring_.size()) return true;
  if (ring_.size() >= capacity_) return false;
  // Doubles from 64 up to the limit: with a capacity of 100 the ring goes from 0 to 64 to 100
  // slots.
  const size_t grown = std::min(capacity_, std::max(kStoreChannelFirstSpace, ring_.size() * 2));
  try {
    // Allocated before ring_ is touched, so running out of memory leaves the queue intact and the
    // send reports Full.
    std::vector<StoreMessage> bigger(grown);
    // Queued messages move to the front of the new space, oldest first.
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void StoreChannel::push_locked(StoreMessage& msg) {
  // Needs a successful reserve_one_locked first, as an empty ring would make the modulo divide by
  // zero. With 64 slots, head_ 62 and size_ 4, the message lands in slot 2.
  ring_[(head_ + size_) % ring_.size()] = std::move(msg);
  ++size_;
}

StoreMessage StoreChannel::pop_locked() {
  StoreMessage out = std::move(ring_[head_]);
  // Leave an empty slot behind so the moved-from message holds nothing.
  ring_[head_] = StoreMessage{};
  head_ = (head_ + 1) % ring_.size();
  --size_;
  return out;
}

SendStatus StoreChannel::try_send(StoreMessage& msg) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!receiver_open_ || !sender_open_) return SendStatus::Closed;
    if (!reserve_one_locked()) return SendStatus::Full;
    push_locked(msg);
    // Read under the lock: a receiver not yet marked as waiting will see the new message when it
    // tests its condition.
    wake = receiver_waiting_;
  }
  // Waking only a sleeping receiver keeps a busy producer off the futex.
  if (wake) not_empty_.notify_one();
  return SendStatus::Sent;
}

SendStatus StoreChannel::send(StoreMessage& msg) {
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++senders_waiting_;
    // Room is judged by capacity_, not by the ring's present size, so the ring may still have to
    // grow after the wait.
    not_full_.wait(lock, [&] { return !receiver_open_ || !sender_open_ || size_ < capacity_; });
    --senders_waiting_;
    if (!receiver_open_ || !sender_open_) return SendStatus::Closed;
    if (!reserve_one_locked()) return SendStatus::Full;
    push_locked(msg);
    wake = receiver_waiting_;
  }
  if (wake) not_empty_.notify_one();
  return SendStatus::Sent;
}

SendStatus StoreChannel::send_until(StoreMessage& msg, std::chrono::steady_clock::time_point deadline) {
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    ++senders_waiting_;
    // False only if the condition still fails at the deadline; a deadline already past still
    // succeeds when there is room.
    const bool room = not_full_.wait_until(
        lock, deadline, [&] { return !receiver_open_ || !sender_open_ || size_ < capacity_; });
    --senders_waiting_;
    if (!receiver_open_ || !sender_open_) return SendStatus::Closed;
    if (!room || !reserve_one_locked()) return SendStatus::Full;
    push_locked(msg);
    wake = receiver_waiting_;
  }
  if (wake) not_empty_.notify_one();
  return SendStatus::Sent;
}

void StoreChannel::close_sender() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    sender_open_ = false;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

void StoreChannel::wait_readable_locked(std::unique_lock<std::mutex>& lock) {
  receiver_waiting_ = true;
  // A pause hides both queued messages and a closed sender; only closing the receiver ends the
  // wait regardless.
  not_empty_.wait(lock, [&] { return !receiver_open_ || (!paused_ && (size_ > 0 || !sender_open_)); });
  receiver_waiting_ = false;
}

size_t StoreChannel::recv_batch(std::vector<StoreMessage>& out, size_t max) {
  size_t taken = 0;
  bool wake = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    wait_readable_locked(lock);
    if (!receiver_open_) return 0;
    while (taken < max && size_ > 0) {
      out.push_back(pop_locked());
      ++taken;
    }
    // One batch can free several slots, hence notify_all below rather than waking a single sender.
    wake = taken > 0 && senders_waiting_ > 0;
  }
  if (wake) not_full_.notify_all();
  return taken;
}

size_t StoreChannel::close_receiver() {
  std::vector<StoreMessage> left;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Cleared under the same lock as the drain, so no send can slip a message in behind it.
    receiver_open_ = false;
    while (size_ > 0) left.push_back(pop_locked());
  }
  not_full_.notify_all();
  not_empty_.notify_all();
  // `left` is destroyed outside the lock: destroying a Flush wakes its waiter.
  return left.size();
}

void StoreChannel::set_paused(bool paused) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    paused_ = paused;
  }
  not_empty_.notify_all();
}

size_t StoreChannel::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

}  // namespace zelph
