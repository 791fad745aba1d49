#include "util/ids.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace zelph {

namespace {

// Bumped in a forked child, so the child never hands out bytes its parent
// has handed out too.
std::atomic<uint64_t> ids_fork_generation{0};

void ids_after_fork_in_child() { ids_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Bytes from the operating system's random source, fetched a few hundred at
// a time: one system call per id cost more than the rest of a cached answer.
// Each byte is handed out once. One per thread, so no lock.
class IdRandomBytes {
 public:
  void take(uint8_t* out, size_t n) {
    const uint64_t generation = ids_fork_generation.load(std::memory_order_relaxed);
    if (generation != generation_) {
      generation_ = generation;
      pos_ = sizeof buf_;
    }
    if (sizeof buf_ - pos_ < n) refill();
    std::memcpy(out, buf_ + pos_, n);
    // The bytes handed out leave no copy behind.
    std::memset(buf_ + pos_, 0, n);
    pos_ += n;
  }

 private:
  void refill() {
    static const int registered = pthread_atfork(nullptr, nullptr, ids_after_fork_in_child);
    (void)registered;
    size_t got = 0;
    while (got < sizeof buf_) {
      const ssize_t r = getrandom(buf_ + got, sizeof buf_ - got, 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw std::system_error(errno, std::system_category(), "getrandom");
      }
      got += static_cast<size_t>(r);
    }
    pos_ = 0;
  }

  uint8_t buf_[512];
  size_t pos_ = sizeof buf_;
  uint64_t generation_ = 0;
};

}  // namespace

std::string random_id() {
  thread_local IdRandomBytes source;
  uint8_t u[16];
  source.take(u, sizeof u);
  // Version 4, variant 1 (RFC 4122).
  u[6] = static_cast<uint8_t>((u[6] & 0x4F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0xBF) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (size_t i = 0; i < sizeof u; ++i) {
    out[2 * i] = kHex[(u[i] >> 4) & 0xF];
    out[2 * i + 1] = kHex[u[i] & 0xF];
  }
  return out;
}

std::string prefixed_id(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 32);
  out.append(prefix);
  out += random_id();
  return out;
}

}  // namespace zelph
