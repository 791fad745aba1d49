#include "util/async.hpp"

#include <boost/asio/this_coro.hpp>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "util/clock.hpp"
#include "util/timer.hpp"

namespace zelph {

namespace {

std::atomic<bool> g_blocking_pool_made{false};

constexpr size_t kPoolThreads = 8;

// The threads of the blocking pool, each running the shared io_context one
// handler at a time, so that between handlers it can give its free memory
// back once its large work has been quiet long enough.
class BlockingPool {
 public:
  BlockingPool() : ctx_(static_cast<int>(kPoolThreads)), work_(asio::make_work_guard(ctx_)) {
    // The pool's threads take no signals: the process's signal handling
    // runs on the threads that wait for them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (size_t i = 0; i < kPoolThreads; ++i) threads_.emplace_back([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  ~BlockingPool() {
    ctx_.stop();
    join();
  }

  asio::io_context& context() { return ctx_; }

  // Waits for the work posted so far, then for the threads to end.
  void join() {
    std::lock_guard lock(join_mu_);
    work_.reset();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "zelph-pool");
    for (;;) {
      // Owing a give-back, the thread waits for work no longer than until
      // it is due (the process's clock, which tests move on).
      size_t ran = 0;
      if (const auto due = give_back_due_here()) {
        const auto left = *due - GatewayClock::now();
        if (left > GatewayClock::duration::zero()) ran = ctx_.run_one_for(left);
      } else {
        ran = ctx_.run_one();
      }
      if (ran == 0 && ctx_.stopped()) return;
      give_back_when_quiet_here();
    }
  }

  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::mutex join_mu_;
  std::vector<std::thread> threads_;
};

BlockingPool& the_pool() {
  static BlockingPool pool;
  static const bool made = (g_blocking_pool_made.store(true, std::memory_order_release), true);
  (void)made;
  return pool;
}

}  // namespace

asio::io_context& blocking_pool() { return the_pool().context(); }

void join_blocking_pool() {
  if (g_blocking_pool_made.load(std::memory_order_acquire)) the_pool().join();
}

asio::awaitable<bool> wait_idle(const TaskTracker& tracker, std::chrono::milliseconds limit) {
  // Polled: the tasks end on whatever thread they run, and a short sleep
  // costs nothing at shutdown, the only time this waits.
  constexpr auto kPoll = std::chrono::milliseconds(10);
  const auto until = GatewayClock::now() + limit;
  Timer timer(co_await asio::this_coro::executor);
  while (tracker.running() > 0) {
    if (GatewayClock::now() >= until) co_return false;
    timer.expires_after(kPoll);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return true;
}

}  // namespace zelph
