#include "util/io_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>

namespace zelph {

namespace asio = boost::asio;

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
std::atomic<IoPool*> g_pool{nullptr};
// Set once on each pool thread, before its io_context runs.
thread_local const IoPool* t_pool = nullptr;
thread_local size_t t_index = 0;

constexpr std::chrono::microseconds kPollAfterWork{50};
// Runs `ctx` until it is stopped or runs out of work. After handling
// something, the thread keeps polling for kPollAfterWork before it sleeps in
// the kernel: on a request's usual road the next event (the upstream's answer,
// the client's next request on a kept-alive connection) comes within that
// window, and being woken from sleep costs more than the wait itself,
// especially on virtual machines. Between polls the thread yields, so other
// runnable threads on its CPU go first. An idle pool sleeps.
void run_polling_briefly(asio::io_context& ctx) {
  using Clock = std::chrono::steady_clock;
  auto until = Clock::now() + kPollAfterWork;
  while (!ctx.stopped()) {
    if (ctx.poll() > 0) {
      until = Clock::now() + kPollAfterWork;
      continue;
    }
    if (Clock::now() < until) {
      sched_yield();
      continue;
    }
    if (ctx.run_one() == 0) break;
    until = Clock::now() + kPollAfterWork;
  }
}
}  // namespace

IoPool::IoPool(unsigned threads) {
  threads = std::max(threads, 1u);
  slots_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
}

IoPool::~IoPool() { stop_and_join(); }

void IoPool::start() {
  threads_.reserve(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    threads_.emplace_back([this, i, ctx = &slots_[i]->ctx] {
      t_pool = this;
      t_index = i;
      run_polling_briefly(*ctx);
    });
  }
}

std::vector<asio::any_io_executor> IoPool::executors() {
  std::vector<asio::any_io_executor> out;
  out.reserve(slots_.size());
  for (auto& slot : slots_) out.emplace_back(slot->ctx.get_executor());
  return out;
}

void IoPool::stop_and_join() {
  for (auto& slot : slots_) {
    slot->guard.reset();
    slot->ctx.stop();
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

std::optional<size_t> IoPool::current_index() const {
  if (t_pool != this) return std::nullopt;
  return t_index;
}

IoPool* process_io_pool() { return g_pool.load(std::memory_order_acquire); }

void set_process_io_pool(IoPool* pool) { g_pool.store(pool, std::memory_order_release); }

}  // namespace zelph
