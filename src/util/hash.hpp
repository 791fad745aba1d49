// Stable hashing: SipHash with both keys zero, the same in every process and
// on every machine. Used wherever a hash is stored or compared across runs.
// Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelph {

// Incremental SipHash-c-d with a 128-bit key. `write` may be called any
// number of times; `finish` does not change the state.
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds);
  void write(const void* data, size_t len);
  void write_u8(uint8_t b) { write(&b, 1); }
  void write_u64(uint64_t v);  // little-endian bytes
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  size_t ntail_ = 0;
  uint64_t length_ = 0;
  int c_rounds_, d_rounds_;
};

// SipHash-1-3 with keys zero, as a fresh hasher.
SipHasher stable_hasher();

// The stable hash of a text: its bytes followed by one 0xFF byte.
uint64_t stable_hash_str(std::string_view text);

// The stable hash of raw bytes (no terminator).
uint64_t stable_hash_bytes(const void* data, size_t len);

// Two random keys for in-memory hash maps, drawn once per process (on first
// use) from the operating system's random source. Thread-safe.
const std::array<uint64_t, 2>& process_hash_keys();

}  // namespace zelph
