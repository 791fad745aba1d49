/*
 * Remembers the costly digest of a request's identity texts and reuses it when the same client
 * sends the same texts again. A request is hashed to a slot, the slot's entry is compared piece by
 * piece, and a miss computes the digest and offers it for keeping. Hit or miss, the result then
 * goes through identity_under_text with the current request. One mutex guards the recency list,
 * its index by hash, the byte count and the seen slots, while hashing, comparing and digesting run
 * outside it.
 */
#include "learn/identity_cache.hpp"

#include <bit>
#include <cstring>
#include <mutex>

#include "api/route_request.hpp"
#include "util/hash.hpp"

namespace zelph {

namespace {

constexpr uint64_t kSlotPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kSlotPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kSlotPrime3 = 0x165667B19E3779F9ULL;

uint64_t slot_load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

uint64_t slot_round(uint64_t lane, uint64_t word) { return std::rotl(lane + word * kSlotPrime2, 31) * kSlotPrime1; }

// A hash of the texts for finding their slot, at several bytes a cycle:
// four lanes of 8-byte words, each piece's kind and length mixed in, under
// this process's random key. Not a digest: what a slot holds is compared
// whole.
class SlotHash {
 public:
  SlotHash() : h_(process_hash_keys()[0] ^ kSlotPrime3) {}

  void add(uint64_t value) { h_ = slot_round(h_ ^ value, value + kSlotPrime3); }

  void add(std::string_view text) {
    // The length goes in first, so that the same bytes cut differently into pieces, such as "ab"
    // then "c" against "a" then "bc", feed the hash different input.
    add(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    // The lanes start from different values, so equal words in different lanes do not contribute
    // alike. A text of 45 bytes takes one round of the four lanes, then one 8-byte word, then 5
    // bytes in the tail.
    uint64_t a = h_ + kSlotPrime1, b = h_ ^ kSlotPrime2, c = h_, d = h_ - kSlotPrime1;
    for (; n >= 32; p += 32, n -= 32) {
      a = slot_round(a, slot_load64(p));
      b = slot_round(b, slot_load64(p + 8));
      c = slot_round(c, slot_load64(p + 16));
      d = slot_round(d, slot_load64(p + 24));
    }
    uint64_t h = std::rotl(a, 1) + std::rotl(b, 7) + std::rotl(c, 12) + std::rotl(d, 18);
    for (; n >= 8; p += 8, n -= 8) h = slot_round(h, slot_load64(p));
    uint64_t last = 0;
    std::memcpy(&last, p, n);
    // At most 7 bytes are left here. Their count is mixed in too, and the step also runs with none
    // left.
    h_ = slot_round(h, last ^ (uint64_t{n} << 56));
  }

  uint64_t finish() const {
    // Folds the high bits into the low ones, which matter because keep() picks a seen slot by the
    // remainder modulo 8192, the low 13 bits.
    uint64_t h = h_;
    h ^= h >> 33;
    h *= kSlotPrime2;
    h ^= h >> 29;
    h *= kSlotPrime3;
    return h ^ (h >> 32);
  }

 private:
  uint64_t h_;
};

uint64_t slot_hash(const RouteRequest& request) {
  SlotHash h;
  // The client is part of the hash, so two clients sending the same texts normally get separate
  // entries instead of replacing each other's.
  h.add(request.client_identity ? request.client_identity->lo ^ 1 : 0);
  h.add(request.client_identity ? request.client_identity->hi : 0);
  for_each_identity_text(request, [&](IdentityTextKind kind, std::string_view text) {
    h.add(static_cast<uint64_t>(kind));
    h.add(text);
  });
  return h.finish();
}

}  // namespace

IdentityCache::IdentityCache(const IdentityKey& key, size_t max_bytes)
    : key_(key), max_bytes_(max_bytes), seen_once_(kSeenSlots, 0) {}

std::optional<Digest128> IdentityCache::find(const RouteRequest& request, uint64_t hash) {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard lock(mutex_);
    auto it = by_hash_.find(hash);
    if (it == by_hash_.end()) return std::nullopt;
    // Splicing moves the list node without invalidating iterators, so the index needs no update.
    // The entry becomes the most recent even if the comparison below then fails.
    order_.splice(order_.begin(), order_, it->second);
    // The shared pointer keeps the entry alive for the comparison, even if another thread drops it
    // from the list meanwhile.
    entry = *it->second;
  }
  // Compared outside the lock: the entry is never changed once made.
  if (entry->client != request.client_identity) return std::nullopt;
  size_t i = 0;
  bool same = true;
  for_each_identity_text(request, [&](IdentityTextKind kind, std::string_view text) {
    same = same && i < entry->pieces.size() && entry->pieces[i].kind == kind && entry->pieces[i].text == text;
    ++i;
  });
  // The count catches a request that has fewer pieces than the entry but matches on all of them.
  if (!same || i != entry->pieces.size()) return std::nullopt;
  return entry->text;
}

void IdentityCache::keep(const RouteRequest& request, uint64_t hash, const Digest128& text) {
  size_t bytes = sizeof(Entry);
  for_each_identity_text(request, [&](IdentityTextKind, std::string_view t) { bytes += sizeof(Piece) + t.size(); });
  // With the default bound of 16 MiB, texts that come to more than 4 MiB with their overhead stop
  // here, before they touch a seen slot.
  if (bytes > max_bytes_ / 4) return;
  {
    // A text seen for the first time is only remembered as seen.
    std::lock_guard lock(mutex_);
    uint64_t& seen = seen_once_[hash % kSeenSlots];
    // Another hash with the same remainder overwrites the slot, so a text must miss twice with no
    // such miss in between to be kept.
    if (seen != hash) {
      seen = hash;
      return;
    }
    // The slot is cleared once the text is to be kept, so a text dropped later has to miss twice
    // again.
    seen = 0;
  }
  // The texts are copied before the lock is taken again, so other threads do not wait on the
  // copying.
  auto entry = std::make_shared<Entry>();
  entry->hash = hash;
  entry->client = request.client_identity;
  entry->text = text;
  entry->bytes = bytes;
  for_each_identity_text(request, [&](IdentityTextKind kind, std::string_view t) {
    entry->pieces.push_back(Piece{kind, std::string(t)});
  });
  std::shared_ptr<const Entry> kept = std::move(entry);
  // What the bound lets go is freed outside the lock.
  Order dropped;
  // The lock is declared after the list of dropped entries and so is released before that list is
  // destroyed. Swapping the two would free the texts with the mutex held.
  std::lock_guard lock(mutex_);
  if (auto it = by_hash_.find(hash); it != by_hash_.end()) {
    // Another text of the same slot, or the same one kept by another
    // thread meanwhile: the newer stays.
    bytes_ -= (*it->second)->bytes;
    dropped.splice(dropped.end(), order_, it->second);
    by_hash_.erase(it);
  }
  // Drops from the least recent end until the new entry fits: with 15 MiB held and 2 MiB coming,
  // until at most 14 MiB remain. An emptied list always has room, as no entry exceeds a quarter of
  // the bound.
  while (!order_.empty() && (bytes_ + bytes > max_bytes_ || order_.size() >= kMaxEntries)) {
    const auto last = std::prev(order_.end());
    bytes_ -= (*last)->bytes;
    by_hash_.erase((*last)->hash);
    dropped.splice(dropped.end(), order_, last);
  }
  order_.push_front(std::move(kept));
  by_hash_.emplace(hash, order_.begin());
  bytes_ += bytes;
}

std::optional<TurnIdentity> IdentityCache::held(const RouteRequest& request) {
  // A miss here leaves the seen slots alone, so it does not count towards keeping the text, while
  // a hit does refresh the entry's place.
  std::optional<Digest128> text = find(request, slot_hash(request));
  if (!text) return std::nullopt;
  return identity_under_text(key_, request, *text);
}

TurnIdentity IdentityCache::identity(const RouteRequest& request) {
  const uint64_t hash = slot_hash(request);
  std::optional<Digest128> text = find(request, hash);
  if (!text) {
    // Worked out with no lock held, so two threads that miss on the same texts may both do it.
    // keep() then replaces the one entry with the other.
    text = identity_text(key_, request);
    keep(request, hash, *text);
  }
  return identity_under_text(key_, request, *text);
}

size_t IdentityCache::size() const {
  std::lock_guard lock(mutex_);
  return order_.size();
}

size_t IdentityCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace zelph
