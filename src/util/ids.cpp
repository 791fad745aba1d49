#include "util/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

namespace zelph {

namespace {

// Random bytes from the OS, fetched a block at a time per thread: one
// system call serves many ids instead of one per id.
class IdRandomBlock {
 public:
  // Fills `out` from the block; false when the OS source failed.
  bool take(std::array<uint8_t, 16>& out) {
    if (used_ + out.size() > block_.size()) {
      if (!refill()) return false;
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = block_[used_ + i];
    // Handed-out bytes are not kept around.
    for (size_t i = 0; i < out.size(); ++i) block_[used_ + i] = 0;
    used_ += out.size();
    return true;
  }

 private:
  bool refill() {
    size_t got = 0;
    while (got < block_.size()) {
      ssize_t n = ::getrandom(block_.data() + got, block_.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      got += static_cast<size_t>(n);
    }
    used_ = 0;
    return true;
  }

  std::array<uint8_t, 4096> block_{};
  size_t used_ = 4096;
};

}  // namespace

std::string random_id() {
  // Sixteen random bytes shaped as a version-4 UUID, written as 32 hex digits.
  thread_local IdRandomBlock block;
  std::array<uint8_t, 16> u{};
  if (!block.take(u)) {
    thread_local boost::uuids::random_generator gen;
    boost::uuids::uuid fallback = gen();
    for (size_t i = 0; i < u.size(); ++i) u[i] = fallback.data[i];
  }
  u[6] = static_cast<uint8_t>((u[6] & 0x0F) | 0x40);
  u[8] = static_cast<uint8_t>((u[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : u) {
    out += kHex[(b >> 4) & 0xF];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string prefixed_id(std::string_view prefix) {
  std::string out(prefix);
  out += random_id();
  return out;
}

}  // namespace zelph
