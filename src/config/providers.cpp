/*
 * Turns provider and model settings into the values used: an explicit setting wins, else a
 * fallback chosen by kind, model name or caller applies. The accessors compute on each call and
 * leave the record as read, while read_max_concurrency enforces its limit during parsing.
 */
#include "config/providers.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace zelph {

// The enumerator's value is the index, so each name table must keep its enum's order.
std::string_view provider_kind_name(ProviderKind k) { return kProviderKindNames[static_cast<size_t>(k)]; }
std::string_view auth_style_name(AuthStyle a) { return kAuthStyleNames[static_cast<size_t>(a)]; }
std::string_view upstream_api_name(UpstreamApi a) { return kUpstreamApiNames[static_cast<size_t>(a)]; }
std::string_view model_kind_name(ModelKind k) { return kModelKindNames[static_cast<size_t>(k)]; }

std::optional<std::string> ProviderConfig::key_env() const {
  if (api_key_env) return api_key_env;
  if (kind == ProviderKind::Anthropic) return std::string(kAnthropicKeyEnv);
  return std::nullopt;
}

std::optional<std::string> ProviderConfig::effective_base_url() const {
  if (base_url) {
    std::string url = *base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  switch (kind) {
    case ProviderKind::Anthropic: return std::string(kAnthropicBaseUrl);
    case ProviderKind::OpenAi: return std::string(kOpenAiBaseUrl);
    case ProviderKind::Azure: break;
  }
  return std::nullopt;
}

AuthStyle ProviderConfig::effective_auth() const {
  if (auth) return *auth;
  return kind == ProviderKind::Azure ? AuthStyle::ApiKey : AuthStyle::Bearer;
}

double Cost::usd(uint64_t input_tokens, uint64_t output_tokens) const {
  // At prices 3 and 15, 1000 input and 500 output tokens cost (3000 + 7500) / 1000000 = 0.0105.
  return (static_cast<double>(input_tokens) * input + static_cast<double>(output_tokens) * output) / 1000000.0;
}

std::optional<uint64_t> ModelConfig::concurrency_limit() const {
  if (!max_concurrency) return std::nullopt;
  return *max_concurrency == 0 ? 1 : *max_concurrency;
}

uint64_t ModelConfig::call_timeout_secs(uint64_t routing_default_timeout_secs) const {
  return timeout_secs.value_or(routing_default_timeout_secs);
}

bool ModelConfig::thinking_requested() const {
  if (thinking) return *thinking;
  // Searches the upstream `model` string, not the configured `name`.
  return ascii_lower(model).find("haiku") == std::string::npos;
}

}  // namespace zelph

namespace zelph::yaml {

Status read_max_concurrency(Reader& r, std::optional<uint64_t>& out) {
  bool some = false;
  ZELPH_YAML_TRY(option_is_some(r, some));
  if (!some) {
    out.reset();
    return std::nullopt;
  }
  const Node* n = nullptr;
  // Resolved before the number is read, so that the over-limit error can carry the value's own
  // position.
  ZELPH_YAML_TRY(r.resolve(n));
  uint64_t v = 0;
  ZELPH_YAML_TRY(read_unsigned(r, v, "usize", UINT64_MAX));
  if (v > kMaxConcurrencyLimit) {
    return place(invalid_value(fmt::format("integer `{}`", v), fmt::format("usize at most {}", kMaxConcurrencyLimit)),
                 n->mark, r.path());
  }
  out = v;
  return std::nullopt;
}

}  // namespace zelph::yaml
