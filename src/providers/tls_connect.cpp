// Without a shared store, libcurl reads the whole CA bundle (and sets up the
// CA directory) for every new connection: under a burst of new connections
// that parsing, and the locks OpenSSL takes for it, cost more than the
// handshakes themselves. The store is read once here and every connection's
// SSL_CTX is pointed at it from CURLOPT_SSL_CTX_FUNCTION; libcurl is told to
// read no CA file of its own (CURLOPT_CAINFO and CURLOPT_CAPATH unset), so
// the trusted set is still exactly libcurl's defaults. TLS sessions go into
// one share handle for the whole process, so that a new connection to an
// upstream that any lane has met resumes instead of doing a full handshake.
#include "providers/tls_connect.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "providers/http_client.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zelph {

std::optional<std::string> tls_upstream_of(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() || ascii_lower(url.substr(0, kScheme.size())) != kScheme) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  std::string key = ascii_lower(authority);
  // A port follows the last colon, unless that colon is inside an IPv6
  // literal's brackets.
  const size_t colon = key.rfind(':');
  const size_t bracket = key.rfind(']');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port) key += ":443";
  return key;
}

MonoTime HandshakeSlots::stamp() {
  last_stamp_ = std::max(GatewayClock::now(), last_stamp_ + std::chrono::nanoseconds(1));
  return last_stamp_;
}

HandshakeSlots::Taken HandshakeSlots::take_or_queue(const std::string& upstream, Grant grant) {
  std::lock_guard lock(mu_);
  Upstream& u = upstreams_[upstream];
  if (u.busy < per_upstream_ && u.queue.empty()) {
    ++u.busy;
    return Taken{0, stamp()};
  }
  const uint64_t ticket = next_ticket_++;
  u.queue.push_back(Waiter{ticket, std::move(grant)});
  return Taken{ticket, MonoTime{}};
}

bool HandshakeSlots::withdraw(const std::string& upstream, uint64_t ticket) {
  std::lock_guard lock(mu_);
  auto it = upstreams_.find(upstream);
  if (it == upstreams_.end()) return false;
  Upstream& u = it->second;
  for (auto w = u.queue.begin(); w != u.queue.end(); ++w) {
    if (w->ticket != ticket) continue;
    u.queue.erase(w);
    if (!contended(u)) u.contention_ended = stamp();
    return true;
  }
  return false;
}

void HandshakeSlots::release(const std::string& upstream) {
  Grant grant;
  MonoTime granted_at;
  {
    std::lock_guard lock(mu_);
    auto it = upstreams_.find(upstream);
    if (it == upstreams_.end() || it->second.busy == 0) return;
    Upstream& u = it->second;
    if (u.queue.empty()) {
      const bool was = contended(u);
      --u.busy;
      if (was && !contended(u)) u.contention_ended = stamp();
      return;
    }
    // The place passes to the longest waiter as it is: `busy` stays. Its
    // handshake starts now, while every place is taken, whenever its lane
    // gets to it.
    grant = std::move(u.queue.front().grant);
    u.queue.pop_front();
    granted_at = stamp();
  }
  grant(granted_at);
}

bool HandshakeSlots::contended_since(const std::string& upstream, MonoTime since) const {
  std::lock_guard lock(mu_);
  auto it = upstreams_.find(upstream);
  if (it == upstreams_.end()) return false;
  const Upstream& u = it->second;
  return contended(u) || (u.contention_ended && *u.contention_ended > since);
}

size_t HandshakeSlots::in_progress(const std::string& upstream) const {
  std::lock_guard lock(mu_);
  auto it = upstreams_.find(upstream);
  return it == upstreams_.end() ? 0 : it->second.busy;
}

size_t HandshakeSlots::waiting(const std::string& upstream) const {
  std::lock_guard lock(mu_);
  auto it = upstreams_.find(upstream);
  return it == upstreams_.end() ? 0 : it->second.queue.size();
}

HandshakeSlots& tls_handshake_slots() {
  static HandshakeSlots* slots = new HandshakeSlots(kTlsHandshakesPerUpstream);  // lanes may outlive static destruction
  return *slots;
}

namespace {

// The store libcurl would read for each connection, read once; null when
// its CA bundle cannot be read (libcurl then reports that for each transfer,
// as it always did).
X509_STORE* read_ca_store() {
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return nullptr;
  char* cafile = nullptr;
  char* capath = nullptr;
  curl_easy_getinfo(probe, CURLINFO_CAINFO, &cafile);
  curl_easy_getinfo(probe, CURLINFO_CAPATH, &capath);
  const std::string file = cafile ? cafile : "";
  const std::string path = capath ? capath : "";
  curl_easy_cleanup(probe);
  if (file.empty() && path.empty()) return nullptr;

  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  bool ok = true;
  if (!file.empty()) ok = X509_STORE_load_file(store, file.c_str()) == 1;
  // A directory is looked up by hash as certificates are checked.
  if (ok && !path.empty()) ok = X509_STORE_load_path(store, path.c_str()) == 1;
  if (!ok) {
    X509_STORE_free(store);
    log::warn(kTargetHttp, "cannot read the CA certificates once for every connection; each connection reads them",
              {{"ca_file", file}, {"ca_path", path}});
    return nullptr;
  }
  // As libcurl sets them on a store of its own: a trusted certificate ends
  // the chain even when it is not self-signed, and trusted ones are tried first.
  X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

X509_STORE* ca_store() {
  static X509_STORE* store = read_ca_store();  // never freed: connections may outlive static destruction
  return store;
}

CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* userp) {
  auto* store = static_cast<X509_STORE*>(userp);
  if (X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  // The context's own (empty) store is freed here.
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// The process's TLS sessions, used by every lane's transfers on their own
// threads: libcurl takes the lock of the data it touches.
struct SessionShare {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
  static_cast<SessionShare*>(userp)->locks[static_cast<size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* userp) {
  static_cast<SessionShare*>(userp)->locks[static_cast<size_t>(data)].unlock();
}

CURLSH* session_share() {
  // Never freed: transfers may outlive static destruction.
  static SessionShare* shared = [] {
    auto* s = new SessionShare();
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) return s;
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &lock_share) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &unlock_share) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_USERDATA, s) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(sh);
      return s;
    }
    s->share = sh;
    return s;
  }();
  return shared->share;
}

}  // namespace

void load_shared_ca_store() {
  (void)ca_store();
  (void)session_share();
}

void use_shared_ca_store(void* easy) {
  CURL* e = static_cast<CURL*>(easy);
  // Kept through curl_easy_reset; set again, it stays the same share.
  if (CURLSH* share = session_share()) curl_easy_setopt(e, CURLOPT_SHARE, share);
  X509_STORE* store = ca_store();
  if (store == nullptr) return;
  // A TLS library without the hook keeps libcurl's own reading.
  if (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) != CURLE_OK) return;
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, store);
  curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
}

}  // namespace zelph
