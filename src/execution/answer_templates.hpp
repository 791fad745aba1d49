// Parking answer templates under tool-call ids: the one insert shared by the
// answer-plan capture and the learned-route step. The caller holds the
// pending-template map's lock.
#pragma once

#include <cstdint>
#include <string>

#include "learn/pending.hpp"
#include "router/runtime_tables.hpp"

namespace zelph {

// Drops every entry whose age at `entry.created_at`, in whole seconds, is at
// least max(`ttl_secs`, 1) (an entry from the future has age 0), then inserts
// `entry` under `call_id`, replacing an entry with that id. The purge runs on
// every insert, so the map stays bounded whether or not speculative answers
// are on; it costs only the entries it drops.
void insert_pending_template(ParkedMap<PendingTemplate>& map, std::string call_id, PendingTemplate entry,
                             uint64_t ttl_secs);

}  // namespace zelph
