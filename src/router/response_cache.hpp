// The in-memory response cache of the Router: exact lookups by the request's
// keyed digest, semantic lookups by question embedding, insertion-order eviction
// and the hit/miss counters. Every operation is safe from any thread and never
// waits except on the cache's own lock, which is held only briefly (the
// semantic scan runs outside it).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/chat_message.hpp"
#include "api/route_explanation.hpp"
#include "api/route_result.hpp"
#include "config/cache_decisions.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"

namespace zelph {

// The answer part of a finished route, as the cache keeps and returns it.
struct CachedAnswer {
  std::string answer;
  std::vector<ToolCall> tool_calls;
  std::string served_by;
  std::string model;
  ConfidenceReport confidence;
  Usage usage;
};

// The identity of a request in the cache: 128-bit digests, keyed with this
// process's random keys, of every field that may change the answer (`key`)
// and of everything but the conversation (`scope`). The texts themselves are
// never kept, so an entry costs its answer, not its caller's conversation;
// with random keys nobody can aim two requests at one digest. The digests
// change with every process and are never stored.
struct CacheKey {
  Digest128 key;
  Digest128 scope;
};

// A cached answer returned by a lookup. `answer` is shared with the cache
// and never changes; copy it to own it.
struct CacheHit {
  std::shared_ptr<const CachedAnswer> answer;
  CacheInfo info;
};

struct CacheCounters {
  uint64_t exact_hits = 0;
  uint64_t semantic_hits = 0;
  uint64_t misses = 0;
  uint64_t stores = 0;
  bool operator==(const CacheCounters&) const = default;
};

class ResponseCache {
 public:
  // Copies the settings it needs from `config`. `clock` gives the monotonic
  // time of stores and expiry and must outlive the cache.
  ResponseCache(const CacheConfig& config, const Clock& clock);
  ResponseCache(const ResponseCache&) = delete;
  ResponseCache& operator=(const ResponseCache&) = delete;

  // The entry stored under exactly this key and scope, while younger
  // than max(ttl_secs, 1) whole seconds; counts an exact hit. Expired
  // entries stay until they are evicted.
  std::optional<CacheHit> lookup_exact(const CacheKey& key);

  // The unexpired entry of the same scope and the same `slots` (the digest
  // of the question's values, `question_slots_digest`; the default
  // stands for a question without any) whose stored vector is most similar
  // (cosine) to `vector`, at or above the semantic threshold; of equal
  // similarities the earliest stored wins. Vectors of another length, empty
  // ones and all-zero ones have similarity 0. None without semantic
  // settings. Counts a semantic hit. The scan runs on a snapshot taken under
  // the lock; an entry replaced while the scan ran is not served.
  std::optional<CacheHit> lookup_semantic(const std::vector<float>& vector, const CacheKey& key,
                                          const Digest128& slots = {});

  // Stores `answer` under the key, replacing an entry of the same key (which
  // keeps its place in the eviction order), then evicts the oldest keys
  // while more than max(max_entries, 1) entries are held. `slots` is kept
  // with the vector, for the semantic lookups it may answer.
  void insert(const CacheKey& key, CachedAnswer answer, std::optional<std::vector<float>> vector,
              const Digest128& slots = {});

  // Counts one request whose cache lookups all missed.
  void record_miss();

  // The four counters, read together.
  CacheCounters counters() const;
  // Entries held right now, expired ones included.
  size_t entry_count() const;

 private:
  // A stored vector with its norm, shared with the scans that read it.
  struct StoredVector {
    std::vector<float> values;
    double norm_sq = 0;
  };
  struct Entry {
    Digest128 scope;
    uint64_t seq = 0;  // store order, the tie-break of semantic lookups
    MonoTime created{};
    std::shared_ptr<const CachedAnswer> answer;
    std::shared_ptr<const StoredVector> vector;
    size_t slot = kNoSlot;  // index in vector_slots_ when the entry has a vector
  };
  // The entries that have a vector, packed densely so that the pass a
  // semantic lookup makes under the lock touches little memory.
  struct VectorSlot {
    Digest128 key;
    uint64_t seq;
    Digest128 scope;
    // The digest of the stored question's slot values as learned routes read
    // them: a semantic hit never answers a question about other dates, codes,
    // numbers, quoted texts, names or vocab entries that those read (a
    // capitalised word opening the question is no name there).
    Digest128 slots;
    MonoTime created;
    std::shared_ptr<const StoredVector> vector;
  };
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);
  // The digest's bits are already keyed and random; any 64 of them will do.
  struct DigestHash {
    size_t operator()(const Digest128& d) const { return static_cast<size_t>(d.lo); }
  };

  void drop_slot(Entry& e);  // requires mu_

  bool expired(MonoTime created, MonoTime now) const;
  uint64_t age_secs(MonoTime created, MonoTime now) const;

  const std::optional<SemanticCache> semantic_;
  const uint64_t ttl_secs_;     // already at least 1
  const uint64_t max_entries_;  // already at least 1
  const Clock& clock_;

  mutable std::mutex mu_;
  std::deque<Digest128> order_;  // guarded by mu_; oldest first
  std::unordered_map<Digest128, Entry, DigestHash> entries_;  // guarded by mu_
  std::vector<VectorSlot> vector_slots_;  // guarded by mu_
  CacheCounters counters_;      // guarded by mu_
  uint64_t next_seq_ = 0;       // guarded by mu_
};

// Cosine similarity computed in f64; 0 when the lengths differ, either vector
// is empty or either norm is 0. `b_norm_sq` is Σ b², computed by the caller.
double cosine_similarity(const std::vector<float>& a, double a_norm_sq, const std::vector<float>& b, double b_norm_sq);
// Σ v² in f64.
double norm_sq(const std::vector<float>& v);

}  // namespace zelph
