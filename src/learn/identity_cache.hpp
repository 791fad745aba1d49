// The text digests (turn_identity's `text`) of the identity texts recent
// requests were read under. A client sends the same system text and tools
// with every request; masking and digesting them costs several nanoseconds
// a byte, finding them again here a fraction of one: the texts are hashed
// for a slot, then compared whole with the ones the slot holds, so a hit is
// never another text's digest. Bounded by the bytes of the texts it copies;
// the least recently used go first. Texts are kept the second time they
// come (within the last kSeenSlots texts that missed): a client whose texts
// change with every request (a session id, the time to the second) would
// otherwise push every other client's texts out, one miss at a time.
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "learn/template_agreement.hpp"
#include "util/spin_then_sleep_mutex.hpp"

namespace zelph {

struct RouteRequest;

class IdentityCache {
 public:
  // Texts copied, together, at most; a request's texts above a quarter of
  // it are never kept.
  static constexpr size_t kDefaultMaxBytes = 16 << 20;
  static constexpr size_t kMaxEntries = 4096;
  // Hashes of texts that missed once, remembered in as many slots.
  static constexpr size_t kSeenSlots = 8192;

  explicit IdentityCache(const IdentityKey& key, size_t max_bytes = kDefaultMaxBytes);
  IdentityCache(const IdentityCache&) = delete;
  IdentityCache& operator=(const IdentityCache&) = delete;

  // turn_identity(key, request): its text's digest from here when the same
  // client sent the same texts before, else worked out and kept.
  TurnIdentity identity(const RouteRequest& request);

  // The look-up alone: the identity when the texts are held, else none.
  // Costs a hash and a compare of the texts' bytes.
  std::optional<TurnIdentity> held(const RouteRequest& request);

  // How many texts' digests are held, and the bytes they copy.
  size_t size() const;
  size_t bytes() const;

 private:
  struct Piece {
    IdentityTextKind kind;
    std::string text;
  };
  struct Entry {
    uint64_t hash = 0;
    std::optional<Digest128> client;
    std::vector<Piece> pieces;
    Digest128 text;
    size_t bytes = 0;
  };
  using Order = std::list<std::shared_ptr<const Entry>>;

  std::optional<Digest128> find(const RouteRequest& request, uint64_t hash);
  void keep(const RouteRequest& request, uint64_t hash, const Digest128& text);

  const IdentityKey key_;
  const size_t max_bytes_;
  mutable SpinThenSleepMutex mutex_;
  Order order_;  // most recently used first
  std::unordered_map<uint64_t, Order::iterator> by_hash_;
  size_t bytes_ = 0;
  // By hash modulo kSeenSlots: the last text of that slot that missed and
  // was not kept (0 for none).
  std::vector<uint64_t> seen_once_;
};

}  // namespace zelph
