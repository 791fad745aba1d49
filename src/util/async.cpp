#include "util/async.hpp"

namespace zelph {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(8);
  return pool;
}

}  // namespace zelph
