#include "util/hash.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zelph {
namespace {

// The published SipHash-2-4 vectors: key 00..0f, message 00..len-1.
TEST(SipHash, ReferenceVectorsOfTwoFour) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const std::vector<uint64_t> expected = {
      0x726fdb47dd0e0e31ULL, 0x74f839c593dc67fdULL, 0x0d6c8009d9a94f5aULL, 0x85676696d7fb7e2dULL,
      0xcf2794e0277187b7ULL, 0x18765564cd99a68dULL, 0xcbc9466e58fee3ceULL, 0xab0200f58b01d137ULL,
      0x93f5f5799a932462ULL,
  };
  std::vector<unsigned char> msg;
  for (size_t len = 0; len < expected.size(); ++len) {
    SipHasher h(k0, k1, 2, 4);
    h.write(msg.data(), msg.size());
    EXPECT_EQ(h.finish(), expected[len]) << "length " << len;
    // The same bytes written one at a time give the same hash.
    SipHasher piecewise(k0, k1, 2, 4);
    for (unsigned char b : msg) piecewise.write_u8(b);
    EXPECT_EQ(piecewise.finish(), expected[len]) << "length " << len;
    msg.push_back(static_cast<unsigned char>(len));
  }
}

// The published SipHash-2-4 128-bit vectors (same key and messages), as
// little-endian halves; the digest of a prefix is taken on the way without
// disturbing the rest.
TEST(SipHash, ReferenceVectorsOfTheWideOutput) {
  const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  const std::vector<Digest128> expected = {
      {0xe6a825ba047f81a3ULL, 0x930255c71472f66dULL},
      {0x44af996bd8c187daULL, 0x45fc229b11597634ULL},
      {0xc75da4a48d227781ULL, 0xe4ff0af6de8ba3fcULL},
      {0x4ea967520cb6709cULL, 0x51ed8529b0b6335fULL},
  };
  SipHasher running(k0, k1, 2, 4, /*wide=*/true);
  std::vector<unsigned char> msg;
  for (size_t len = 0; len < expected.size(); ++len) {
    SipHasher h(k0, k1, 2, 4, /*wide=*/true);
    h.write(msg.data(), msg.size());
    EXPECT_EQ(h.finish128(), expected[len]) << "length " << len;
    EXPECT_EQ(running.finish128(), expected[len]) << "length " << len;
    msg.push_back(static_cast<unsigned char>(len));
    running.write_u8(static_cast<unsigned char>(len));
  }
}

TEST(StableHash, PinnedLowBits) {
  struct Case {
    const char* text;
    uint64_t low16;
  };
  const Case cases[] = {
      {"__bias__", 22078}, {"u:hello", 46793}, {"b:hello world", 1271}, {"u:world", 26508}, {"u:<num>", 56437},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stable_hash_str(c.text) & 0xffff, c.low16) << c.text;
  }
}

TEST(StableHash, TextIsBytesThenFF) {
  std::string s = "abc\xff";
  EXPECT_EQ(stable_hash_str("abc"), stable_hash_bytes(s.data(), s.size()));
  EXPECT_NE(stable_hash_str("ab"), stable_hash_str("abc"));
}

}  // namespace
}  // namespace zelph
