#include "util/io_pool.hpp"

#include <algorithm>

namespace zelph {

namespace asio = boost::asio;

namespace {
std::atomic<IoPool*> g_pool{nullptr};
}  // namespace

IoPool::IoPool(unsigned threads) {
  threads = std::max(threads, 1u);
  slots_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) slots_.push_back(std::make_unique<Slot>());
}

IoPool::~IoPool() { stop_and_join(); }

void IoPool::start() {
  threads_.reserve(slots_.size());
  for (auto& slot : slots_) {
    threads_.emplace_back([ctx = &slot->ctx] { ctx->run(); });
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

IoPool* process_io_pool() { return g_pool.load(std::memory_order_acquire); }

void set_process_io_pool(IoPool* pool) { g_pool.store(pool, std::memory_order_release); }

}  // namespace zelph
