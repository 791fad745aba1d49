/*
 * Stores answers under an exact key and also finds them by vector similarity. entries_ holds the
 * answers, order_ the keys in order of first insertion for eviction, and vector_slots_ a compact
 * copy of what a semantic search has to scan; an entry and its vector slot point at each other,
 * and both must change together under mu_. Lookups leave expired entries in place, so an entry
 * goes away by replacement or eviction. Heavy work, such as computing norms and similarities, is
 * done outside the lock.
 */
#include "router/response_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zelph {

double norm_sq(const std::vector<float>& v) {
  // Four partial sums let the loop run in parallel lanes; the products of two
  // f32 values are exact in f64, so only the summation order differs.
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const size_t n = v.size();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += double(v[i]) * double(v[i]);
    s1 += double(v[i + 1]) * double(v[i + 1]);
    s2 += double(v[i + 2]) * double(v[i + 2]);
    s3 += double(v[i + 3]) * double(v[i + 3]);
  }
  // The last one to three elements, when the size is not a multiple of four.
  for (; i < n; ++i) s0 += double(v[i]) * double(v[i]);
  return (s0 + s1) + (s2 + s3);
}

// The squared norms are passed in so that a stored vector's norm is computed once, at insert. For
// (3, 4) and (4, 3) the dot product is 24 and both squared norms are 25, giving 24 / 25 = 0.96.
double cosine_similarity(const std::vector<float>& a, double a_norm_sq, const std::vector<float>& b,
                         double b_norm_sq) {
  if (a.empty() || a.size() != b.size()) return 0.0;
  // A zero vector has no direction; returning 0 avoids dividing by zero.
  if (a_norm_sq == 0.0 || b_norm_sq == 0.0) return 0.0;
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  const size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += double(pa[i]) * double(pb[i]);
    s1 += double(pa[i + 1]) * double(pb[i + 1]);
    s2 += double(pa[i + 2]) * double(pb[i + 2]);
    s3 += double(pa[i + 3]) * double(pb[i + 3]);
  }
  for (; i < n; ++i) s0 += double(pa[i]) * double(pb[i]);
  const double dot = (s0 + s1) + (s2 + s3);
  return dot / (std::sqrt(a_norm_sq) * std::sqrt(b_norm_sq));
}

ResponseCache::ResponseCache(const CacheConfig& config, const Clock& clock)
    : semantic_(config.semantic),
      ttl_secs_(config.effective_ttl_secs()),
      max_entries_(config.effective_max_entries()),
      clock_(clock) {}

uint64_t ResponseCache::age_secs(MonoTime created, MonoTime now) const {
  if (now < created) return 0;  // the clock cannot tell
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - created).count());
}

bool ResponseCache::expired(MonoTime created, MonoTime now) const {
  // Callers read the clock before they take the lock, so another thread may have stored an entry
  // with a later time meanwhile. Such an entry is fresh.
  if (now < created) return false;
  // Age is in whole seconds, rounded down: with a limit of 60, an entry lives at 59.9 seconds and
  // is expired at 60.
  return age_secs(created, now) >= ttl_secs_;
}

// Removes in constant time by moving the last slot into the gap. Dropping slot 0 of A, B, C leaves
// C, B, and C's entry must then be told its new place. Needs mu_ held.
void ResponseCache::drop_slot(Entry& e) {
  if (e.slot == kNoSlot) return;
  const size_t last = vector_slots_.size() - 1;
  if (e.slot != last) {
    vector_slots_[e.slot] = std::move(vector_slots_[last]);
    // Relies on the key of every slot being present in entries_, so an entry's slot has to be
    // dropped before the entry is erased.
    entries_.find(vector_slots_[e.slot].key)->second.slot = e.slot;
  }
  vector_slots_.pop_back();
  e.slot = kNoSlot;
}

std::optional<CacheHit> ResponseCache::lookup_exact(const CacheKey& key) {
  const MonoTime now = clock_.now();
  std::lock_guard lk(mu_);
  auto it = entries_.find(key.key);
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  // The key alone is not enough: an entry stored under another scope is a miss.
  if (e.scope != key.scope) return std::nullopt;
  if (expired(e.created, now)) return std::nullopt;
  // Only a reference is taken under the lock; the answer is shared.
  CacheHit hit{e.answer, CacheInfo{true, "exact", std::nullopt, age_secs(e.created, now)}};
  ++counters_.exact_hits;
  return hit;
}

std::optional<CacheHit> ResponseCache::lookup_semantic(const std::vector<float>& vector, const CacheKey& key,
                                                       const Digest128& slots) {
  if (!semantic_) return std::nullopt;
  const double threshold = semantic_->threshold;
  const MonoTime now = clock_.now();

  // Phase 1, under the lock: note the live entries of this scope and these
  // slot values that have a vector. Only references are copied, so the lock
  // is held for a pass over small records, not for the arithmetic.
  struct Candidate {
    Digest128 key;
    uint64_t seq;
    std::shared_ptr<const StoredVector> vector;
    double similarity = 0;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard lk(mu_);
    candidates.reserve(vector_slots_.size());
    for (const VectorSlot& s : vector_slots_) {
      if (s.scope != key.scope || s.slots != slots || expired(s.created, now)) continue;
      candidates.push_back(Candidate{s.key, s.seq, s.vector, 0.0});
    }
  }

  // Phase 2, without the lock: the similarities.
  const double query_norm = norm_sq(vector);
  std::vector<Candidate*> passing;
  for (Candidate& c : candidates) {
    c.similarity = cosine_similarity(vector, query_norm, c.vector->values, c.vector->norm_sq);
    // A similarity that is NaN fails this comparison, so it cannot reach the sort and upset its
    // ordering.
    if (c.similarity >= threshold) passing.push_back(&c);
  }
  if (passing.empty()) return std::nullopt;
  std::sort(passing.begin(), passing.end(), [](const Candidate* a, const Candidate* b) {
    if (a->similarity != b->similarity) return a->similarity > b->similarity;
    // Equal similarities go to the older store, which makes the choice repeatable.
    return a->seq < b->seq;
  });

  // Phase 3, under the lock: serve the best candidate that is still the
  // same store.
  std::lock_guard lk(mu_);
  for (const Candidate* c : passing) {
    auto it = entries_.find(c->key);
    if (it == entries_.end()) continue;
    const Entry& e = it->second;
    // Between the phases the entry may have been replaced under the same key. seq is new for each
    // store, so a difference means the answer no longer belongs to the compared vector, and the
    // next best candidate is tried.
    if (e.seq != c->seq || expired(e.created, now)) continue;
    CacheHit hit{e.answer, CacheInfo{true, "semantic", c->similarity, age_secs(e.created, now)}};
    ++counters_.semantic_hits;
    return hit;
  }
  return std::nullopt;
}

void ResponseCache::insert(const CacheKey& key, CachedAnswer answer, std::optional<std::vector<float>> vector,
                           const Digest128& slots) {
  std::shared_ptr<const StoredVector> stored;
  if (vector) {
    auto v = std::make_shared<StoredVector>();
    v->norm_sq = norm_sq(*vector);
    v->values = std::move(*vector);
    stored = std::move(v);
  }
  auto shared = std::make_shared<const CachedAnswer>(std::move(answer));
  const MonoTime now = clock_.now();
  // Answers this store replaces or evicts are released after the lock.
  std::vector<std::shared_ptr<const CachedAnswer>> released;
  std::lock_guard lk(mu_);
  auto [it, inserted] = entries_.try_emplace(key.key);
  // Storing under a known key keeps its old place in the queue. With a limit of 2, storing A, B,
  // A, C evicts A.
  if (inserted) order_.push_back(key.key);
  Entry& e = it->second;
  e.scope = key.scope;
  e.seq = next_seq_++;
  e.created = now;
  if (e.answer) released.push_back(std::move(e.answer));
  e.answer = std::move(shared);
  e.vector = std::move(stored);
  if (e.vector) {
    VectorSlot slot{key.key, e.seq, e.scope, slots, e.created, e.vector};
    if (e.slot == kNoSlot) {
      e.slot = vector_slots_.size();
      vector_slots_.push_back(std::move(slot));
    } else {
      // The slot is rewritten whole, since its seq and creation time must match the entry's or
      // phase 3 would turn the candidate down.
      vector_slots_[e.slot] = std::move(slot);
    }
  } else {
    // The new answer came without a vector; a slot left from the old one would offer a vector that
    // no longer belongs to the entry.
    drop_slot(e);
  }
  // Replacements count as stores too.
  ++counters_.stores;
  while (entries_.size() > max_entries_ && !order_.empty()) {
    auto victim = entries_.find(order_.front());
    order_.pop_front();
    if (victim == entries_.end()) continue;
    // Must precede the erase, as drop_slot() changes the entry and may look up another one.
    drop_slot(victim->second);
    released.push_back(std::move(victim->second.answer));
    entries_.erase(victim);
  }
}

void ResponseCache::record_miss() {
  // Neither lookup counts a miss, because a failed exact lookup may still be followed by a
  // semantic hit; the caller reports the miss.
  std::lock_guard lk(mu_);
  ++counters_.misses;
}

CacheCounters ResponseCache::counters() const {
  std::lock_guard lk(mu_);
  return counters_;
}

size_t ResponseCache::entry_count() const {
  std::lock_guard lk(mu_);
  // Includes entries that have expired but have not been replaced or evicted.
  return entries_.size();
}

}  // namespace zelph
