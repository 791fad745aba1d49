// The `server` section (HTTP API limits, per-user budgets, client and admin
// key variables, CORS origins) and the `prompts` section (prompt directory, default
// prompt, automatic selection), with the "0 acts as 1" rules as accessors.
// Plain values, read once at start and shared read-only by every thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/yaml_reader.hpp"

namespace zelph {

// Treatment of requests that name no user while per-user budgets are on.
// Also accepted as the tags !allow and !reject.
enum class AnonymousPolicy : uint8_t {
  Allow,   // served outside every per-user limit
  Reject,  // refused: "per-user budgets are on: send X-Zelph-User"
};
inline constexpr std::array<std::string_view, 2> kAnonymousPolicyNames = {"allow", "reject"};
std::string_view anonymous_policy_name(AnonymousPolicy p);

// `server.per_user`: present (even as an empty mapping) switches limits on.
struct PerUserBudget {
  uint32_t requests_per_minute = 60;  // read through effective_requests_per_minute()
  uint32_t burst = 20;                // read through effective_burst()
  std::optional<double> daily_cost_usd;  // per user and UTC day; none: no cap
  AnonymousPolicy anonymous = AnonymousPolicy::Allow;

  // The configured values with 0 acting as 1.
  uint32_t effective_requests_per_minute() const { return requests_per_minute == 0 ? 1 : requests_per_minute; }
  uint32_t effective_burst() const { return burst == 0 ? 1 : burst; }

  bool operator==(const PerUserBudget&) const = default;
};

// `server`. Absent and empty give the same defaults.
struct ServerConfig {
  uint64_t max_body_mb = 32;     // MiB; read through max_body_bytes()
  uint64_t max_in_flight = 512;  // read through effective_max_in_flight()
  std::optional<uint64_t> request_timeout_ms;  // read through effective_request_timeout_ms()
  std::optional<PerUserBudget> per_user;       // none: no per-user limits
  // The NAME of the environment variable holding the accepted client keys
  // (comma-separated), never the keys themselves.
  std::optional<std::string> api_keys_env;
  // The NAME of the environment variable holding the admin keys
  // (comma-separated): only these open the endpoints that change what every
  // client is answered or show what every client asked. None: those endpoints
  // answer loopback clients only.
  std::optional<std::string> admin_keys_env;
  std::vector<std::string> cors_origins;  // "*" admits any origin

  // `max_body_mb` with 0 acting as 1.
  uint64_t effective_max_body_mb() const { return max_body_mb == 0 ? 1 : max_body_mb; }
  // The body limit in bytes (MiB of 1,048,576 bytes); a count beyond 64 bits
  // saturates, which no body can reach.
  uint64_t max_body_bytes() const;
  // `max_in_flight` with 0 acting as 1.
  uint64_t effective_max_in_flight() const { return max_in_flight == 0 ? 1 : max_in_flight; }
  // The request time limit: `request_timeout_ms`, or when none
  // `routing_max_latency_ms` + 5000 (saturating); never less than 1.
  uint64_t effective_request_timeout_ms(uint64_t routing_max_latency_ms) const;

  bool operator==(const ServerConfig&) const = default;
};

// `prompts`. The member initializers are what a present section gives;
// `Config` holds absent_section() when the key is missing, where `max_auto`
// is 0 instead of 3.
struct PromptsConfig {
  std::optional<std::string> dir;  // none: no prompts; "" stays "" (rejected by prompt loading)
  std::optional<std::string> default_prompt;  // the key `default`
  bool auto_select = false;
  uint64_t max_auto = 3;  // prompts taken by trigger matches; 0 takes none that way

  // What `Config::prompts` is when the file has no `prompts` key.
  static PromptsConfig absent_section() {
    PromptsConfig p;
    p.max_auto = 0;
    return p;
  }

  bool operator==(const PromptsConfig&) const = default;
};

}  // namespace zelph

namespace zelph::yaml {

template <>
struct EnumTraits<AnonymousPolicy> {
  static constexpr const auto& names = kAnonymousPolicyNames;
};

template <>
struct RecordTraits<PerUserBudget> {
  static constexpr std::string_view name = "PerUserBudget";
  static constexpr std::array fields = {
      field<&PerUserBudget::requests_per_minute>("requests_per_minute"),
      field<&PerUserBudget::burst>("burst"),
      field<&PerUserBudget::daily_cost_usd>("daily_cost_usd"),
      field<&PerUserBudget::anonymous>("anonymous"),
  };
};

template <>
struct RecordTraits<ServerConfig> {
  static constexpr std::string_view name = "ServerConfig";
  static constexpr std::array fields = {
      field<&ServerConfig::max_body_mb>("max_body_mb"),
      field<&ServerConfig::max_in_flight>("max_in_flight"),
      field<&ServerConfig::request_timeout_ms>("request_timeout_ms"),
      field<&ServerConfig::per_user>("per_user"),
      field<&ServerConfig::api_keys_env>("api_keys_env"),
      field<&ServerConfig::admin_keys_env>("admin_keys_env"),
      field<&ServerConfig::cors_origins>("cors_origins"),
  };
};

template <>
struct RecordTraits<PromptsConfig> {
  static constexpr std::string_view name = "PromptsConfig";
  static constexpr std::array fields = {
      field<&PromptsConfig::dir>("dir"),
      field<&PromptsConfig::default_prompt>("default"),
      field<&PromptsConfig::auto_select>("auto_select"),
      field<&PromptsConfig::max_auto>("max_auto"),
  };
};

}  // namespace zelph::yaml
