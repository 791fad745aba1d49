// The internal request handed to route execution: built by the HTTP server
// from either API body and by the command line for its offline commands, read
// by request analysis and route execution. Plain value; owned by one request.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/chat_message.hpp"
#include "api/intent.hpp"
#include "api/zelph_ext.hpp"
#include "util/hash.hpp"

namespace zelph {

// How the response cache treats one request.
enum class CacheMode { Use, Bypass, Refresh };

// "use" → Use; "bypass", "no-cache", "no-store" → Bypass; "refresh" →
// Refresh; compared after ASCII lower-casing. None for any other text.
std::optional<CacheMode> parse_cache_mode(std::string_view text);

// The client's sampling and output settings that the gateway does not use
// itself but passes to the upstream as given, each absent when not given.
struct SamplingOptions {
  std::optional<boost::json::value> stop;  // a string or a list of strings
  std::optional<int64_t> seed;
  std::optional<double> top_p;
  std::optional<double> presence_penalty;
  std::optional<double> frequency_penalty;
  std::optional<boost::json::value> logit_bias;  // an object
  std::optional<bool> logprobs;
  std::optional<uint32_t> top_logprobs;
  std::optional<bool> parallel_tool_calls;
  bool operator==(const SamplingOptions&) const = default;
};

// The options that are present, as Chat Completions keys in the order
// above: "stop", "seed", "top_p", "presence_penalty", "frequency_penalty",
// "logit_bias", "logprobs", "top_logprobs", "parallel_tool_calls".
boost::json::object sampling_to_json(const SamplingOptions& options);

// The stop sequences as a list: a string gives a list of one, a list its
// string entries; none when there are none.
std::vector<std::string> stop_sequences(const SamplingOptions& options);

struct RouteRequest {
  std::vector<ChatMessage> messages;
  std::vector<ToolSpec> tools;
  std::optional<std::string> tool_choice;  // absent whenever tools is empty
  std::optional<std::string> model;        // the forced model, by name
  std::optional<Intent> intent;
  std::optional<Tier> tier;
  std::optional<double> max_cost_usd;      // finite, not negative
  std::optional<uint64_t> max_latency_ms;  // 0 is valid
  std::optional<uint32_t> max_tokens;      // 1 to 128000
  std::optional<float> temperature;        // finite, 0 to 2
  std::optional<std::string> effort;
  std::optional<boost::json::value> response_format;
  SamplingOptions sampling;
  std::optional<std::string> user;  // 1 to 256 bytes
  std::vector<std::string> tags;    // sorted by bytes, no duplicates
  std::optional<std::string> prompt;
  std::optional<std::string> cache_key;
  CacheMode cache = CacheMode::Use;
  std::vector<Chunk> context;
  bool stream = false;
  // Who asked: a digest (under this process's keys) of the key the client
  // presented, none when it presented none. Set by the server from the
  // request's headers, never from a body; what a request parks for its own
  // follow-up is bound to it, so that another client cannot take it.
  std::optional<Digest128> client_key;
  // The same client, the same in every run: a fixed-key digest of the key it
  // presented. Only ever hashed again under the gateway's identity key
  // (learn/template_agreement.hpp), never stored or shown as it is.
  std::optional<Digest128> client_identity;

  bool operator==(const RouteRequest&) const = default;
};

// The number of messages whose role is not exactly "system".
size_t count_non_system_messages(const RouteRequest& request);

}  // namespace zelph
