/*
 * Mixes a byte stream, eight bytes at a time, into four 64-bit state words and folds them into a
 * 64- or 128-bit digest. Input gathers into little-endian words, and each full one is compressed
 * into the state at once. The finishers work on a copy of that state, adding the leftover bytes
 * and the length there, so writing can go on afterwards. The free functions at the end choose keys
 * and round counts: fixed keys for repeatable hashes, random ones for digests within one process.
 */
#include "util/hash.hpp"

#include <bit>
#include <random>

#include <cstring>

namespace zelph {

namespace {
// `b` must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
}  // namespace

SipHasher::SipHasher(uint64_t k0, uint64_t k1, int c_rounds, int d_rounds, bool wide)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL ^ (wide ? 0xeeULL : 0)),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL),
      c_rounds_(c_rounds),
      d_rounds_(d_rounds),
      wide_(wide) {}

#define ZELPH_SIPROUND(v0, v1, v2, v3) \
  do {                                 \
    v0 += v1;                          \
    v1 = rotl(v1, 13);                 \
    v1 ^= v0;                          \
    v0 = rotl(v0, 32);                 \
    v2 += v3;                          \
    v3 = rotl(v3, 16);                 \
    v3 ^= v2;                          \
    v0 += v3;                          \
    v3 = rotl(v3, 21);                 \
    v3 ^= v0;                          \
    v2 += v1;                          \
    v1 = rotl(v1, 17);                 \
    v1 ^= v2;                          \
    v2 = rotl(v2, 32);                 \
  } while (0)

void SipHasher::compress(uint64_t m) {
  v3_ ^= m;
  for (int i = 0; i < c_rounds_; ++i) ZELPH_SIPROUND(v0_, v1_, v2_, v3_);
  v0_ ^= m;
}

void SipHasher::write(const void* data, size_t len) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += len;
  // Tops up the word an earlier call left partial, so how the input is split does not change the
  // digest: after 3 bytes, a write of 7 uses five to complete the word and leaves two pending.
  while (len > 0 && ntail_ != 0) {
    tail_ |= static_cast<uint64_t>(*p) << (8 * ntail_);
    ++p;
    --len;
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  while (len >= 8) {
    uint64_t m = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&m, p, 8);
    } else {
      // Builds the same value the little-endian copy gives, so digests agree across byte orders.
      for (int i = 0; i < 8; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
    }
    compress(m);
    p += 8;
    len -= 8;
  }
  while (len > 0) {
    tail_ |= static_cast<uint64_t>(*p) << (8 * ntail_);
    ++ntail_;
    ++p;
    --len;
  }
}

void SipHasher::write_u64(uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

namespace {

// The state after the last block and the first finalization rounds; the
// word of the first (or only) output is v0 ^ v1 ^ v2 ^ v3 of the result.
struct SipState {
  uint64_t v0, v1, v2, v3;
};

SipState sip_finalize(SipState s, uint64_t last_block, int c_rounds, int d_rounds, bool wide) {
  s.v3 ^= last_block;
  for (int i = 0; i < c_rounds; ++i) ZELPH_SIPROUND(s.v0, s.v1, s.v2, s.v3);
  s.v0 ^= last_block;
  s.v2 ^= wide ? 0xee : 0xff;
  for (int i = 0; i < d_rounds; ++i) ZELPH_SIPROUND(s.v0, s.v1, s.v2, s.v3);
  return s;
}

}  // namespace

// The top byte of the last block is the length modulo 256; at most seven bytes are pending, so
// they never reach it. Ten bytes leave two in bits 0 to 15 and put 0x0a in bits 56 to 63.
uint64_t SipHasher::finish() const {
  const SipState s =
      sip_finalize({v0_, v1_, v2_, v3_}, ((length_ & 0xff) << 56) | tail_, c_rounds_, d_rounds_, wide_);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

Digest128 SipHasher::finish128() const {
  SipState s = sip_finalize({v0_, v1_, v2_, v3_}, ((length_ & 0xff) << 56) | tail_, c_rounds_, d_rounds_, wide_);
  Digest128 out;
  out.lo = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  // The high half continues from the state that gave the low half, so `lo` must be taken first.
  s.v1 ^= 0xdd;
  for (int i = 0; i < d_rounds_; ++i) ZELPH_SIPROUND(s.v0, s.v1, s.v2, s.v3);
  out.hi = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

#undef ZELPH_SIPROUND

SipHasher stable_hasher() { return SipHasher(0, 0, 1, 3); }

uint64_t stable_hash_str(std::string_view text) {
  SipHasher h = stable_hasher();
  h.write(text.data(), text.size());
  h.write_u8(0xff);
  return h.finish();
}

uint64_t stable_hash_bytes(const void* data, size_t len) {
  SipHasher h = stable_hasher();
  h.write(data, len);
  return h.finish();
}

const std::array<uint64_t, 2>& process_hash_keys() {
  static const std::array<uint64_t, 2> keys = [] {
    std::random_device rd;
    // Each `rd()` call yields 32 bits, so two make up one key.
    auto draw = [&rd] { return (static_cast<uint64_t>(rd()) << 32) ^ static_cast<uint64_t>(rd()); };
    return std::array<uint64_t, 2>{draw(), draw()};
  }();
  return keys;
}

SipHasher keyed_digest_hasher() {
  const std::array<uint64_t, 2>& keys = process_hash_keys();
  return SipHasher(keys[0], keys[1], 2, 4, /*wide=*/true);
}

}  // namespace zelph
