// The bounded first-in-first-out channel between the trace store's producers
// (any thread) and its single writer thread, and the messages it carries.
// Every member is thread-safe. Producers use the sending operations; only the
// writer thread uses recv_batch/close_receiver.
#pragma once

#include "store/trace_row.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zelph {

// The answer slot of one flush request, shared by the waiting caller and the
// message that travels to the writer.
class FlushReply {
 public:
  // Marks the request answered and wakes the waiter. Idempotent.
  void answer();
  // Waits until answered or `deadline`; true when answered.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;  // guarded by mu_
};

// What became of the writes that carry one tally: a caller that must know
// whether its rows reached the file (an offline command counting what it
// recorded) hands the same tally with each write and reads it after a
// flush. A write counts as committed once its transaction has committed, as
// lost when its statement or its batch failed. Writes thrown away unwritten
// (a queue discarded at close) count as neither. Thread-safe.
class StoreWriteTally {
 public:
  void add_committed(uint64_t n = 1);
  void add_lost(std::string_view reason, uint64_t n = 1);
  uint64_t committed() const;
  uint64_t lost() const;
  // The reason of the first lost write; none while nothing was lost.
  std::optional<std::string> first_reason() const;

 private:
  mutable std::mutex mu_;
  uint64_t committed_ = 0;                  // guarded by mu_
  uint64_t lost_ = 0;                       // guarded by mu_
  std::optional<std::string> first_reason_;  // guarded by mu_
};

namespace store_msg {

struct Trace {
  std::unique_ptr<TraceRow> row;
  std::shared_ptr<StoreWriteTally> tally;  // may be null
};

struct HealLog {
  std::string kind;
  std::string subject;
  std::string detail;
  int64_t ts_ms = 0;
};

struct Kv {
  std::string k;
  std::string v;  // raw bytes, stored as a BLOB
  std::shared_ptr<StoreWriteTally> tally;  // may be null
};

// Answers its request exactly once: explicitly through answer(), or when the
// message is destroyed unanswered (a batch or queue thrown away), so no
// waiter is ever left waiting for a message that no longer exists.
class Flush {
 public:
  Flush() = default;
  explicit Flush(std::shared_ptr<FlushReply> reply) : reply_(std::move(reply)) {}
  Flush(Flush&&) noexcept = default;
  Flush& operator=(Flush&& o) noexcept {
    if (this != &o) {
      answer();
      reply_ = std::move(o.reply_);
    }
    return *this;
  }
  ~Flush() { answer(); }
  void answer() {
    if (reply_) std::exchange(reply_, nullptr)->answer();
  }

 private:
  std::shared_ptr<FlushReply> reply_;
};

}  // namespace store_msg

// One write request for the writer thread. Owns its data.
using StoreMessage = std::variant<store_msg::Trace, store_msg::HealLog, store_msg::Kv, store_msg::Flush>;

enum class SendStatus { Sent, Full, Closed };

class StoreChannel {
 public:
  // Holds at most `capacity` (at least 1) messages. The space grows with
  // what is queued, so a process that records little (or nothing, as a
  // command that only reads the configuration) never pays for a large queue.
  explicit StoreChannel(size_t capacity);
  StoreChannel(const StoreChannel&) = delete;
  StoreChannel& operator=(const StoreChannel&) = delete;

  size_t capacity() const { return capacity_; }

  // Enqueues without waiting. Full: the queue holds `capacity` messages (or
  // its space could not grow); Closed: the receiver or the sending side is
  // gone. On Full or Closed `msg` is left as it was.
  SendStatus try_send(StoreMessage& msg);
  // Enqueues, waiting while the queue is full. Closed when the receiver or
  // the sending side is gone (before or during the wait); Full only when the
  // space could not grow. `msg` is then left as it was.
  SendStatus send(StoreMessage& msg);
  // As send, waiting no later than `deadline`: Full when the queue still had
  // no room then.
  SendStatus send_until(StoreMessage& msg, std::chrono::steady_clock::time_point deadline);
  // The (only) sending side goes away: every later send reports Closed, and
  // the receiver drains what is queued and then learns that the channel is
  // closed.
  void close_sender();

  // Waits for the first message, then appends it and whatever else is
  // queued right now, up to `max` messages in all, under one lock. Returns
  // how many were appended; 0 once the sender is gone and the queue is empty
  // (or the receiver closed). While paused it takes nothing.
  size_t recv_batch(std::vector<StoreMessage>& out, size_t max);
  // The receiver goes away: queued messages are destroyed (flush waiters are
  // released) and every later send reports Closed. Returns how many were
  // queued.
  size_t close_receiver();

  // Test seam: while paused the receiver takes nothing, so producers can
  // fill the queue. Resuming wakes the receiver.
  void set_paused(bool paused);
  size_t size() const;

 private:
  StoreMessage pop_locked();
  void wait_readable_locked(std::unique_lock<std::mutex>& lock);
  // Makes room for one more message; false when the space cannot grow.
  bool reserve_one_locked();
  void push_locked(StoreMessage& msg);

  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  const size_t capacity_;
  std::vector<StoreMessage> ring_;  // guarded by mu_; grows up to capacity_
  size_t head_ = 0;                 // guarded by mu_
  size_t size_ = 0;                 // guarded by mu_
  bool sender_open_ = true;         // guarded by mu_
  bool receiver_open_ = true;       // guarded by mu_
  bool paused_ = false;             // guarded by mu_
  bool receiver_waiting_ = false;   // guarded by mu_
  size_t senders_waiting_ = 0;      // guarded by mu_
};

}  // namespace zelph
