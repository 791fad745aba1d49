// The Router's runtime tables: small maps each under its own lock, empty at
// start, and the records they hold that belong to no other unit. Any thread
// may use a table through `with`; the lock is held only for the callback,
// never across a wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "router/decision.hpp"
#include "util/clock.hpp"
#include "util/hash.hpp"
#include "util/random_hash.hpp"
#include "util/spin_then_sleep_mutex.hpp"

namespace zelph {

// A map under one mutual-exclusion lock.
template <typename Map>
class LockedTable {
 public:
  // Runs `fn(map)` under the lock and returns its result. `fn` must not wait.
  template <typename F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(map_);
  }
  template <typename F>
  auto with(F&& fn) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(fn)(map_);
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return map_.size();
  }

 private:
  mutable SpinThenSleepMutex mu_;
  Map map_;  // guarded by mu_
};

// Most calls held at once for their results, in each table of calls and
// values parked under a call id: a client that asks and never sends a
// result back (or sends a flood of questions) cannot grow a table past
// this; beyond it the oldest go first.
inline constexpr size_t kMaxCallsAwaitingResults = 200000;
// Most bytes one table of parked values holds, as ParkedMap counts them:
// 200,000 entries of a few hundred bytes fit, far fewer that each own a
// long text.
inline constexpr size_t kMaxParkedBytes = size_t{128} << 20;
// The map's node, the time queue's record and their allocations, beside
// the value and two copies of its key.
inline constexpr size_t kParkedRecordBytes = 96;

// Values parked under a tool-call id until the call's result comes back,
// expired by age and bounded by count and by bytes (the oldest dropped
// first). Beside the map runs a queue of (created_at, id) in time order, so
// an expiry or a drop looks only at the entries it drops, never at the
// whole map: a full table costs an insert no more than an empty one. `V`
// has a `created_at` member; the caller holds the table's lock.
//
// The bytes of an entry are its key twice (map and queue), a record's
// kParkedRecordBytes, what parked_own_bytes(value) gives (its own record,
// texts and lists) and, charged once for the table however many entries
// hold them, the texts and runs parked_shares(value, share) names: a route's
// template held by 100,000 calls counts once. A value type without those
// functions counts its record alone.
template <typename V>
class ParkedMap {
 public:
  // A map of at most `max_entries` entries (at least 1) and `max_bytes`.
  explicit ParkedMap(size_t max_entries = kMaxCallsAwaitingResults, size_t max_bytes = kMaxParkedBytes)
      : max_entries_(std::max<size_t>(max_entries, 1)), max_bytes_(max_bytes) {}

  // Whole seconds from `then` to `now`; 0 when the clock shows no positive
  // difference.
  static uint64_t age_secs(MonoTime then, MonoTime now) {
    if (now <= then) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
  }

  // Stores `value` under `key`, replacing an entry with that id. A new id in
  // a full map first drops the oldest entry, and the oldest go until the
  // value's bytes fit. A value that alone costs more than the whole bound
  // is refused (false), the map left as it was.
  bool insert_or_assign(std::string key, V value) {
    const MonoTime at = value.created_at;
    if (own_cost(key, value) + new_shares(value, true) > max_bytes_) return false;
    if (auto old = map_.find(key); old != map_.end()) {
      release(old->first, old->second);
      map_.erase(old);
    }
    if (map_.size() >= max_entries_) drop_oldest(map_.size() + 1 - max_entries_);
    while (!map_.empty() && !order_.empty() &&
           bytes_ + own_cost(key, value) + new_shares(value, false) > max_bytes_) {
      drop_oldest(1);
    }
    charge(key, value);
    // Callers read the clock before they take the lock, so an insert may
    // come a little after a later one; it goes back to its place in time.
    auto pos = order_.end();
    while (pos != order_.begin() && std::prev(pos)->first > at) --pos;
    order_.emplace(pos, at, key);
    map_.insert_or_assign(std::move(key), std::move(value));
    if (order_.size() > 2 * map_.size() + kStaleSlack) rebuild_order();
    return true;
  }

  // Drops every entry whose age at `now` is at least `limit_secs`. Costs the
  // entries dropped (and the records of entries already taken out).
  void expire(MonoTime now, uint64_t limit_secs) {
    while (!order_.empty() && age_secs(order_.front().first, now) >= limit_secs) {
      auto it = map_.find(order_.front().second);
      // A record whose entry was since replaced by a newer one is stale.
      if (it != map_.end() && it->second.created_at == order_.front().first) erase(it);
      order_.pop_front();
    }
  }

  // Takes the entry under `key` out, if any.
  std::optional<V> extract(std::string_view key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    release(it->first, it->second);
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // Takes the entry under `key` out when `take(entry)` holds; leaves it in
  // place otherwise.
  template <typename Pred>
  std::optional<V> extract_if(std::string_view key, Pred&& take) {
    auto it = map_.find(key);
    if (it == map_.end() || !take(std::as_const(it->second))) return std::nullopt;
    release(it->first, it->second);
    std::optional<V> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  // The entry under `key`, or null; valid until the next change.
  const V* find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  size_t size() const { return map_.size(); }
  size_t max_entries() const { return max_entries_; }
  // The bytes held, as counted above.
  size_t bytes() const { return bytes_; }
  size_t max_bytes() const { return max_bytes_; }

 private:
  static size_t own_cost(const std::string& key, const V& value) {
    size_t n = kParkedRecordBytes + 2 * key.size();
    if constexpr (requires { parked_own_bytes(value); }) {
      n += parked_own_bytes(value);
    } else {
      n += sizeof(V);
    }
    return n;
  }

  template <typename F>
  static void for_shares(const V& value, F&& f) {
    if constexpr (requires { parked_shares(value, f); }) parked_shares(value, f);
  }

  // The bytes of the texts `value` shares that the table does not hold yet
  // (with `all`, every one, as if the table held none); a text named twice
  // counts once.
  size_t new_shares(const V& value, bool all) const {
    size_t n = 0;
    std::vector<const void*> seen;
    for_shares(value, [&](const void* id, size_t bytes) {
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
      seen.push_back(id);
      if (all || !shares_.contains(id)) n += bytes;
    });
    return n;
  }

  void charge(const std::string& key, const V& value) {
    bytes_ += own_cost(key, value);
    for_shares(value, [&](const void* id, size_t bytes) {
      auto [it, fresh] = shares_.try_emplace(id, bytes, 0);
      if (fresh) bytes_ += bytes;
      ++it->second.second;
    });
  }

  void release(const std::string& key, const V& value) {
    bytes_ -= std::min(bytes_, own_cost(key, value));
    for_shares(value, [&](const void* id, size_t) {
      auto it = shares_.find(id);
      if (it == shares_.end()) return;
      if (--it->second.second == 0) {
        bytes_ -= std::min(bytes_, it->second.first);
        shares_.erase(it);
      }
    });
  }

  void erase(typename StringMap<V>::iterator it) {
    release(it->first, it->second);
    map_.erase(it);
  }

  // Drops the `n` entries created first, and the stale records before them.
  void drop_oldest(size_t n) {
    while (n > 0 && !order_.empty()) {
      auto it = map_.find(order_.front().second);
      if (it != map_.end() && it->second.created_at == order_.front().first) {
        erase(it);
        --n;
      }
      order_.pop_front();
    }
  }

  // Records of entries taken out stay in the queue until they age out; once
  // they outnumber the live entries, the queue is rebuilt from the map.
  // Each rebuild follows at least as many inserts as there are live entries,
  // so its cost spreads evenly over them.
  static constexpr size_t kStaleSlack = 64;

  void rebuild_order() {
    std::vector<std::pair<MonoTime, std::string>> live;
    live.reserve(map_.size());
    for (const auto& [key, value] : map_) live.emplace_back(value.created_at, key);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    order_.assign(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  }

  size_t max_entries_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  // Each shared text the entries hold: its bytes and how many hold it.
  std::unordered_map<const void*, std::pair<size_t, size_t>> shares_;
  StringMap<V> map_;
  std::deque<std::pair<MonoTime, std::string>> order_;  // by created_at, oldest first
};

// A tool decision parked in shadow mode until the model's own answer shows
// which tool it called.
struct ShadowToolDecision : Decision {
  MonoTime parked_at{};
};

// Shadow tool decisions by the stable hash of their question. Route execution
// takes an entry out once the model has answered; entries of requests that
// never reach the model would stay for ever, so every insert first drops the
// entries parked more than kMaxAge before it. As in ParkedMap, a queue in
// time order beside the map makes that cost only the entries dropped. The
// caller holds the table's lock.
class ShadowToolMap {
 public:
  static constexpr std::chrono::minutes kMaxAge{10};

  // Stores `d` under `key` (replacing an entry with that key) after dropping
  // every entry parked more than kMaxAge before `d.parked_at`.
  void park(uint64_t key, ShadowToolDecision d) {
    const MonoTime at = d.parked_at;
    while (!order_.empty() && at - order_.front().first > kMaxAge) {
      auto it = map_.find(order_.front().second);
      if (it != map_.end() && it->second.parked_at == order_.front().first) map_.erase(it);
      order_.pop_front();
    }
    auto pos = order_.end();
    while (pos != order_.begin() && std::prev(pos)->first > at) --pos;
    order_.emplace(pos, at, key);
    map_.insert_or_assign(key, std::move(d));
    if (order_.size() > 2 * map_.size() + kStaleSlack) rebuild_order();
  }

  // Takes the entry under `key` out, if any.
  std::optional<ShadowToolDecision> take(uint64_t key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    std::optional<ShadowToolDecision> out(std::move(it->second));
    map_.erase(it);
    return out;
  }

  const ShadowToolDecision* find(uint64_t key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  size_t size() const { return map_.size(); }

 private:
  static constexpr size_t kStaleSlack = 64;
  void rebuild_order() {
    std::vector<std::pair<MonoTime, uint64_t>> live;
    live.reserve(map_.size());
    for (const auto& [key, value] : map_) live.emplace_back(value.parked_at, key);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    order_.assign(live.begin(), live.end());
  }

  U64Map<ShadowToolDecision> map_;
  std::deque<std::pair<MonoTime, uint64_t>> order_;  // by parked_at, oldest first
};

// A learned-route call served to the client, waiting for its tool result.
struct ServedRouteCall {
  uint64_t route_key = 0;
  MonoTime served_at{};
  Digest128 owner{};  // parked_owner of the request it was served to
};

// Served learned-route calls by tool-call id. Beside the map runs a queue of
// (served_at, id) in serving order, so dropping the oldest calls looks only
// at the calls it drops, never at the whole table. Single calls are read and
// taken out through the map itself (the conversion); a call taken out that
// way leaves a stale record in the queue, skipped when it comes up. The
// caller holds the table's lock.
class ServedCallTable {
 public:
  operator StringMap<ServedRouteCall>&() { return map_; }
  size_t size() const { return map_.size(); }

  // Stores `call` under `id`. First, oldest first, drops the calls of
  // `max_age` or more while more than `prune_above` are held, then as many
  // more as leave room for this one under `max` (at least 1). Costs the calls
  // dropped. A full table reuses the last dropped call's storage, so serving
  // at the bound allocates nothing and hashes each id once.
  void insert(std::string_view id, ServedRouteCall call, size_t prune_above, std::chrono::seconds max_age,
              size_t max) {
    const MonoTime now = call.served_at;
    // The oldest call is long out of the caches: the texts its look-up
    // compares are fetched while the look-up walks to its entry.
    if (!order_.empty() && map_.size() >= std::min(prune_above, max)) order_.front().prefetch();
    const size_t hash = map_.hash_function()(id);
    StringMap<ServedRouteCall>::node_type spare_node;
    std::string spare_text;
    auto drop = [&](StringMap<ServedRouteCall>::iterator it) {
      spare_node = map_.extract(it);
      spare_text = std::move(order_.front().id);
      order_.pop_front();
    };
    while (map_.size() > prune_above) {
      auto it = live_front();
      if (it == map_.end() || order_.front().at > now || now - order_.front().at < max_age) break;
      drop(it);
    }
    while (map_.size() >= std::max<size_t>(max, 1)) {
      auto it = live_front();
      if (it == map_.end()) break;
      drop(it);
    }
    StringMap<ServedRouteCall>::iterator placed;
    if (spare_node) {
      spare_node.key().assign(id);
      spare_node.mapped() = call;
      auto result = map_.insert(std::move(spare_node));
      if (!result.inserted) result.position->second = call;
      placed = result.position;
    } else {
      placed = map_.insert_or_assign(std::string(id), call).first;
    }
    // Callers read the clock before they take the lock, so an insert may
    // come a little after a later one; it goes back to its place in time.
    auto pos = order_.end();
    while (pos != order_.begin() && std::prev(pos)->at > now) --pos;
    spare_text.assign(id);
    order_.emplace(pos, Record{now, std::move(spare_text), hash, placed->first.data()});
    if (order_.size() > 2 * map_.size() + kStaleSlack) rebuild_order();
  }

 private:
  static constexpr size_t kStaleSlack = 64;

  // A call in serving order: its id, the id's hash, and where the entry kept
  // its copy of the id when stored, a hint for prefetching only, never read
  // through (the entry may be gone since).
  struct Record {
    MonoTime at;
    std::string id;
    size_t hash = 0;
    const char* key_hint = nullptr;

    void prefetch() const {
      __builtin_prefetch(id.data());
      __builtin_prefetch(key_hint);
    }
  };

  // Drops stale records at the front; the live call of the front record, or
  // end() when none is left.
  StringMap<ServedRouteCall>::iterator live_front() {
    while (!order_.empty()) {
      const Record& front = order_.front();
      auto it = map_.find(HashedText{front.id, front.hash});
      if (it != map_.end() && it->second.served_at == front.at) return it;
      order_.pop_front();
    }
    return map_.end();
  }
  // Once stale records outnumber the live calls the queue is rebuilt from
  // the map; each rebuild follows at least as many removals as there are
  // live calls, so its cost spreads evenly over them.
  void rebuild_order() {
    std::vector<Record> live;
    live.reserve(map_.size());
    for (const auto& [id, call] : map_) live.push_back(Record{call.served_at, id, map_.hash_function()(id), id.data()});
    std::sort(live.begin(), live.end(), [](const Record& a, const Record& b) { return a.at < b.at; });
    order_.assign(std::make_move_iterator(live.begin()), std::make_move_iterator(live.end()));
  }

  StringMap<ServedRouteCall> map_;
  std::deque<Record> order_;  // by served_at, oldest first
};

// One user's budget bucket (owned by the HTTP server's budget test).
struct UserBucket {
  double tokens = 0;     // requests the user may make now, 0 to the bucket size
  uint64_t day = 0;      // the UTC day `spent_usd` belongs to, in days since the Unix epoch
  double spent_usd = 0;  // model spend on `day`
  MonoTime last_refill{};
};

// The shared notifier of one in-flight request; defined by route execution.
struct InflightNotifier;

// Low 64 bits of a request's keyed cache digest -> the notifier its followers wait on.
using InflightMap = LockedTable<U64Map<std::shared_ptr<InflightNotifier>>>;

}  // namespace zelph
