// The `providers` and `models` sections: one record per upstream service and
// per model, their enumerations and YAML readers, and the "none means" and
// "counts as" rules of their keys as accessors. Plain values read once at
// start; read from any thread afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/intent.hpp"
#include "util/yaml_reader.hpp"

namespace zelph {

// Which client serves a provider entry.
enum class ProviderKind : uint8_t { Anthropic, OpenAi, Azure };
// How an OpenAI-style client presents its key.
enum class AuthStyle : uint8_t { Bearer, ApiKey };
// Which OpenAI-style API the client calls.
enum class UpstreamApi : uint8_t { Chat, Responses };
// What a model is for: answering requests or computing embeddings.
enum class ModelKind : uint8_t { Chat, Embedding };

inline constexpr std::array<std::string_view, 3> kProviderKindNames = {"anthropic", "openai", "azure"};
inline constexpr std::array<std::string_view, 2> kAuthStyleNames = {"bearer", "api_key"};
inline constexpr std::array<std::string_view, 2> kUpstreamApiNames = {"chat", "responses"};
inline constexpr std::array<std::string_view, 2> kModelKindNames = {"chat", "embedding"};

std::string_view provider_kind_name(ProviderKind k);
std::string_view auth_style_name(AuthStyle a);
std::string_view upstream_api_name(UpstreamApi a);
std::string_view model_kind_name(ModelKind k);

// The public endpoints used when a provider gives no `base_url`.
inline constexpr std::string_view kAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
// The key variable of an `anthropic` provider without `api_key_env`.
inline constexpr std::string_view kAnthropicKeyEnv = "ANTHROPIC_API_KEY";

// One upstream service. Holds the name of the key's environment variable,
// never the key itself.
struct ProviderConfig {
  ProviderKind kind = ProviderKind::OpenAi;  // required
  std::optional<std::string> api_key_env;
  std::optional<std::string> base_url;
  uint64_t timeout_secs = 120;
  uint64_t connect_timeout_secs = 3;
  std::optional<std::string> api_version;  // azure only
  std::optional<AuthStyle> auth;           // openai and azure only
  UpstreamApi api = UpstreamApi::Chat;     // openai and azure only

  // The variable that holds the key: `api_key_env`, else "ANTHROPIC_API_KEY"
  // for `anthropic`; none for `openai` and `azure` without one (no key).
  std::optional<std::string> key_env() const;
  // The root URL with trailing '/' removed: `base_url`, else the public
  // endpoint of `anthropic` or `openai`; none for `azure` without one (which
  // gateway assembly refuses).
  std::optional<std::string> effective_base_url() const;
  // `auth`, else `api_key` for `azure` and `bearer` for the others.
  AuthStyle effective_auth() const;

  bool operator==(const ProviderConfig&) const = default;
};

// A model's prices in US dollars per million tokens.
struct Cost {
  double input = 0;   // required
  double output = 0;  // required

  // (input_tokens * input + output_tokens * output) / 1,000,000.
  double usd(uint64_t input_tokens, uint64_t output_tokens) const;

  bool operator==(const Cost&) const = default;
};

// The largest `max_concurrency` accepted: the most slots the per-model counter
// of concurrent calls holds. A larger value is refused when read.
inline constexpr uint64_t kMaxConcurrencyLimit = 2305843009213693951ULL;  // 2^61 - 1

// One model.
struct ModelConfig {
  std::string name;  // required
  ModelKind kind = ModelKind::Chat;
  std::string provider;            // required
  std::string model;               // required
  Tier tier = Tier::Fast;          // required
  uint32_t context_window = 0;     // required
  uint32_t max_output = 8192;
  Cost cost;
  std::vector<std::string> tags;
  std::optional<bool> thinking;    // anthropic only
  std::optional<std::string> effort;
  bool allow_sampling = false;     // anthropic only
  bool server_fallbacks = false;   // anthropic only
  std::optional<uint64_t> timeout_secs;
  std::optional<uint64_t> max_concurrency;  // at most kMaxConcurrencyLimit
  bool routable = true;

  // Calls allowed in progress at once: none for no limit, 0 counting as 1.
  std::optional<uint64_t> concurrency_limit() const;
  // Time limit of one call before the request's budget caps it: the model's
  // own `timeout_secs`, else the routing section's `default_timeout_secs`.
  uint64_t call_timeout_secs(uint64_t routing_default_timeout_secs) const;
  // Whether an anthropic call asks for adaptive thinking: `thinking` when
  // set, else unless `model` contains "haiku" in any ASCII letter case.
  bool thinking_requested() const;

  bool operator==(const ModelConfig&) const = default;
};

}  // namespace zelph

namespace zelph::yaml {

// `max_concurrency`: an optional usize no larger than kMaxConcurrencyLimit.
Status read_max_concurrency(Reader& r, std::optional<uint64_t>& out);

template <>
struct EnumTraits<ProviderKind> {
  static constexpr const auto& names = kProviderKindNames;
};
template <>
struct EnumTraits<AuthStyle> {
  static constexpr const auto& names = kAuthStyleNames;
};
template <>
struct EnumTraits<UpstreamApi> {
  static constexpr const auto& names = kUpstreamApiNames;
};
template <>
struct EnumTraits<ModelKind> {
  static constexpr const auto& names = kModelKindNames;
};

template <>
struct RecordTraits<ProviderConfig> {
  static constexpr std::string_view name = "ProviderConfig";
  static constexpr std::array fields = {
      required<&ProviderConfig::kind>("kind"),
      field<&ProviderConfig::api_key_env>("api_key_env"),
      field<&ProviderConfig::base_url>("base_url"),
      field<&ProviderConfig::timeout_secs>("timeout_secs"),
      field<&ProviderConfig::connect_timeout_secs>("connect_timeout_secs"),
      field<&ProviderConfig::api_version>("api_version"),
      field<&ProviderConfig::auth>("auth"),
      field<&ProviderConfig::api>("api"),
  };
};

template <>
struct RecordTraits<Cost> {
  static constexpr std::string_view name = "Cost";
  static constexpr std::array fields = {
      required<&Cost::input>("input"),
      required<&Cost::output>("output"),
  };
};

template <>
struct RecordTraits<ModelConfig> {
  static constexpr std::string_view name = "ModelConfig";
  static constexpr std::array fields = {
      required<&ModelConfig::name>("name"),
      field<&ModelConfig::kind>("kind"),
      required<&ModelConfig::provider>("provider"),
      required<&ModelConfig::model>("model"),
      required<&ModelConfig::tier>("tier"),
      required<&ModelConfig::context_window>("context_window"),
      field<&ModelConfig::max_output>("max_output"),
      field<&ModelConfig::cost>("cost"),
      field<&ModelConfig::tags>("tags"),
      field<&ModelConfig::thinking>("thinking"),
      field<&ModelConfig::effort>("effort"),
      field<&ModelConfig::allow_sampling>("allow_sampling"),
      field<&ModelConfig::server_fallbacks>("server_fallbacks"),
      field<&ModelConfig::timeout_secs>("timeout_secs"),
      field_with<&ModelConfig::max_concurrency, read_max_concurrency>("max_concurrency"),
      field<&ModelConfig::routable>("routable"),
  };
};

}  // namespace zelph::yaml
