// Running one coroutine to its end on a test's io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelph::test {

// A spawned coroutine's result must be default-constructible; Result is not.
template <typename T>
boost::asio::awaitable<std::optional<T>> wrapped(boost::asio::awaitable<T> aw) {
  co_return co_await std::move(aw);
}

// Runs `aw` on `ioc` until it has finished and returns its result (or throws its
// exception). Pooled connections and timers may keep other work around, so
// `ioc.run()` alone might not return.
template <typename T>
T run(boost::asio::io_context& ioc, boost::asio::awaitable<T> aw) {
  using namespace std::chrono_literals;
  if constexpr (std::is_void_v<T>) {
    auto fut = boost::asio::co_spawn(ioc, std::move(aw), boost::asio::use_future);
    ioc.restart();
    while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
    fut.get();
  } else {
    auto fut = boost::asio::co_spawn(ioc, wrapped(std::move(aw)), boost::asio::use_future);
    ioc.restart();
    while (fut.wait_for(0s) != std::future_status::ready) ioc.run_one();
    return std::move(*fut.get());
  }
}

}  // namespace zelph::test
