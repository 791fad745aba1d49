// What new TLS connections of the libcurl engine share over the whole
// process: the store of trusted certificate authorities, read once instead
// of once per connection, and a bound on the handshakes in progress towards
// each upstream, so that a burst of new connections queues in the gateway
// instead of starving every handshake of CPU until all of them time out.
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.hpp"

namespace zelph {

// The new TLS connections one upstream (host and port) may have in progress
// over the whole process, from the start of the connect until the handshake
// is done. Transfers beyond it wait for a place, within their time limit.
inline constexpr size_t kTlsHandshakesPerUpstream = 128;

// The upstream an `https://` URL connects to, as "host:port" in lower case
// (the port 443 when the URL names none); none for any other scheme.
std::optional<std::string> tls_upstream_of(std::string_view url);

// Places for handshakes in progress, `per_upstream` for each upstream.
class HandshakeSlots {
 public:
  explicit HandshakeSlots(size_t per_upstream) : per_upstream_(per_upstream == 0 ? 1 : per_upstream) {}

  // Called once a released place has been handed to a waiter, on the
  // releasing thread (it should only post the waiter's work elsewhere),
  // with the moment of the handover: the start of the waiter's handshake,
  // for contended_since. Its lane starts the transfer later, when a release
  // may already have ended the contention the waiter met.
  using Grant = std::function<void(MonoTime since)>;

  // What take_or_queue did: took a free place at `since` (ticket 0; the
  // caller holds it now), or queued the waiter `ticket`.
  struct Taken {
    uint64_t ticket = 0;
    MonoTime since{};
  };

  // Takes a place for `upstream`, or queues a waiter with `grant`, which is
  // called when a place is handed to it (it then holds that place).
  Taken take_or_queue(const std::string& upstream, Grant grant);

  // Takes the waiter `ticket` out of the queue: true when it was still
  // waiting; false when a place has been handed to it already (its grant
  // runs or ran) or it was never queued.
  bool withdraw(const std::string& upstream, uint64_t ticket);

  // Gives a held place back: to the longest waiter, or free.
  void release(const std::string& upstream);

  // Whether the gateway's own handshakes towards `upstream` were queued, or
  // took every place, at some moment from `since` (a Taken's or a Grant's)
  // until now: a handshake that timed out in that span met this process's
  // shortage, not the upstream's. A place handed to a waiter was taken
  // while every place was, so its handshake always counts as contended.
  bool contended_since(const std::string& upstream, MonoTime since) const;

  size_t in_progress(const std::string& upstream) const;
  size_t waiting(const std::string& upstream) const;

 private:
  struct Waiter {
    uint64_t ticket;
    Grant grant;
  };
  struct Upstream {
    size_t busy = 0;
    std::deque<Waiter> queue;
    // When it last stopped being contended (none: never was).
    std::optional<MonoTime> contention_ended;
  };
  bool contended(const Upstream& u) const { return !u.queue.empty() || u.busy >= per_upstream_; }
  // The time, later than every stamp before it, so that stamps compare in
  // the order the lock was taken even within one tick of the clock. Under mu_.
  MonoTime stamp();
  const size_t per_upstream_;
  mutable std::mutex mu_;
  // Guarded by mu_. Kept when idle: the upstreams are the configured providers'.
  std::unordered_map<std::string, Upstream> upstreams_;
  uint64_t next_ticket_ = 1;                              // guarded by mu_
  MonoTime last_stamp_{};                                 // guarded by mu_
};

// The process's places, kTlsHandshakesPerUpstream for each upstream.
HandshakeSlots& tls_handshake_slots();

// Makes the libcurl transfer `easy` (a CURL*) check its TLS peer against the
// process's store of trusted authorities: read once, on first use, from
// libcurl's own default CA bundle and directory, with the verification flags
// libcurl sets, and referenced by each connection (X509_STORE_up_ref)
// instead of read again. When that store cannot be read the transfer is left
// as it is, and libcurl reads its defaults for each connection as before.
// On the transfer's thread; the first call reads the files.
void use_shared_ca_store(void* easy);

// Reads the shared store now (start-up), so that no transfer pays for it.
void load_shared_ca_store();

}  // namespace zelph
