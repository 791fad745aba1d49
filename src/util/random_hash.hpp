// Hashing for in-memory tables whose keys are often chosen by clients
// (tool-call ids, user names, question hashes, a learned turn's arguments):
// SipHash-1-3 keyed with per-process random keys, so nobody can precompute
// colliding keys. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zelph {

// A text with its RandomStringHash worked out before, so a map holding it can
// find it again without hashing it again.
struct HashedText {
  std::string_view text;
  size_t hash = 0;
  friend bool operator==(const HashedText& a, const std::string& b) { return a.text == b; }
};

// Hash of a text under this process's random keys. Transparent, so maps can
// be searched with a string_view (or a HashedText).
struct RandomStringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const;
  size_t operator()(const HashedText& h) const { return h.hash; }
};

// Hash of a 64-bit key under this process's random keys.
struct RandomU64Hash {
  size_t operator()(uint64_t v) const;
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, RandomStringHash, std::equal_to<>>;

template <typename V>
using U64Map = std::unordered_map<uint64_t, V, RandomU64Hash>;

}  // namespace zelph
