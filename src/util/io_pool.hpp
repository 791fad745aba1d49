// A fixed set of single-threaded io_contexts, one thread each, over which the
// server spreads its connections: every step of a request (socket reads,
// timers, handler code) then resumes on the thread that owns the connection,
// with no hand-over between worker threads. A thread that just handled
// something polls briefly before it sleeps, since the next event of a request
// usually follows within microseconds. The process entry owns the one
// pool and publishes it; everything else only reads it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace zelph {

// The cores this process may run on (its CPU affinity: taskset, a cpuset),
// at least one; what the system has online where the affinity cannot be
// read. One network thread per core beyond these would only take turns on
// them.
unsigned usable_cores();

class IoPool {
 public:
  // Creates `threads` io_contexts (at least one); nothing runs until start().
  explicit IoPool(unsigned threads);
  // Stops and joins; handlers still queued are destroyed with the
  // io_contexts, so destroy the pool while the io_contexts whose objects they
  // may own still exist.
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  // Starts one thread per io_context. Call once.
  void start();
  // The executors of the io_contexts, in a fixed order.
  std::vector<boost::asio::any_io_executor> executors();
  // How many io_contexts the pool has.
  size_t size() const { return slots_.size(); }
  // The index of the io_context whose thread calls this, when that thread is
  // one of this pool's; none on any other thread.
  std::optional<size_t> current_index() const;
  // Lets the io_contexts run out, stops them and joins their threads. Work
  // still pending is dropped, not run. Idempotent.
  void stop_and_join();

 private:
  struct Slot {
    boost::asio::io_context ctx{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  };
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<std::thread> threads_;
};

// The process's connection pool, or none (tests, commands that do not serve):
// the server then keeps each connection on its listener's io_context.
IoPool* process_io_pool();
// Set by the process entry before the command starts and cleared after it
// ended; not for concurrent use with process_io_pool().
void set_process_io_pool(IoPool* pool);

}  // namespace zelph
