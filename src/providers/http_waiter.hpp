// A suspended caller of the upstream HTTP client, shared by its two engines
// (libcurl for TLS and proxies, the plain HTTP/1.1 client for the rest).
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include <optional>
#include <string>
#include <utility>

#include "providers/http_client.hpp"

namespace zelph::detail {

using HeadResult = HttpResult<HttpClientResponse>;
using ChunkResult = HttpResult<std::optional<std::string>>;

// The completion handler plus a work guard on its executor, so the caller's
// io_context keeps running while the transfer waits on another one.
template <typename T>
struct Waiter {
  boost::asio::any_completion_handler<void(T)> handler;
  boost::asio::any_io_executor work;
};

template <typename T, typename Handler>
Waiter<T> make_waiter(Handler&& h, const boost::asio::any_io_executor& fallback) {
  auto ex = boost::asio::get_associated_executor(h, fallback);
  boost::asio::any_io_executor work =
      boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
  return Waiter<T>{boost::asio::any_completion_handler<void(T)>(std::forward<Handler>(h)), std::move(work)};
}

// Completes a waiter on its own executor, never inline: socket callbacks and
// the lane must not run the caller's code.
template <typename T>
void fire(Waiter<T>&& w, T value) {
  boost::asio::any_io_executor ex = w.work;
  boost::asio::post(ex, [h = std::move(w.handler), work = std::move(w.work), v = std::move(value)]() mutable {
    boost::asio::get_associated_cancellation_slot(h).clear();
    std::move(h)(std::move(v));
  });
}

}  // namespace zelph::detail
