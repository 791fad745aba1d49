// Stable hashing: SipHash with both keys zero, the same in every process and
// on every machine. Used wherever a hash is stored or compared across runs.
// Pure functions; callable from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zelph {

// A 128-bit digest, as two little-endian 64-bit halves.
struct Digest128 {
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const Digest128&) const = default;
};

// Incremental SipHash-c-d with a 128-bit key. `write` may be called any
// number of times; `finish` and `finish128` do not change the state, so a
// digest of a prefix can be taken on the way. A hasher made with `wide`
// computes the 128-bit output variant and must be finished with `finish128`;
// one made without it, the 64-bit one with `finish`.
class SipHasher {
 public:
  SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, bool wide = false);
  void write(const void* data, size_t len);
  void write_u8(uint8_t b) { write(&b, 1); }
  void write_u64(uint64_t v);  // little-endian bytes
  uint64_t finish() const;
  Digest128 finish128() const;

 private:
  void compress(uint64_t m);
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;  // pending bytes, little-endian
  size_t ntail_ = 0;
  uint64_t length_ = 0;
  int c_rounds_, d_rounds_;
  bool wide_;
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

// A fresh SipHash-2-4 hasher with the 128-bit output under this process's
// random keys: a digest that stands for a text in memory (never stored, since
// it changes with every process), chosen so that nobody outside the process
// can find two texts with the same digest.
SipHasher keyed_digest_hasher();

}  // namespace zelph
