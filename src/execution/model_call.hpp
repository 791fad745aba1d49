// Small pieces shared by every model call of route execution: the call under
// a time-out, usage and cost of a reply, whole milliseconds, the look-up of a
// model's provider. For request coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "api/route_result.hpp"
#include "config/config.hpp"
#include "providers/model_request.hpp"
#include "providers/provider_types.hpp"
#include "util/clock.hpp"
#include "util/duration.hpp"
#include "util/error.hpp"

namespace zelph {

class Provider;
class Router;

// Less time than this left before the deadline: no model call is started.
inline constexpr std::chrono::milliseconds kMinCallBudget{200};

// Whole milliseconds of `d`, 0 for a negative duration.
uint64_t whole_ms(std::chrono::nanoseconds d);

// Token counts of a reply with its cost under the model's per-million prices.
Usage usage_of(const ModelConfig& model, uint32_t input_tokens, uint32_t output_tokens);


// "provider {} not initialised" with the model's provider name.
Error provider_not_initialised(const ModelConfig& model);

// A call that never reached the upstream because this process ran short
// (of descriptors, say): the gateway's own failure, answered as overloaded
// with a retry hint. No model is to be cooled down or counted as failing
// for it, and no other model is tried, since the next would meet the same
// shortage.
Error gateway_shortage(const ModelConfig& model, const ProviderError& err);

// `provider.chat` raced against `timeout`: the reply or the provider's error,
// or none when the time-out fired first (the call is then abandoned
// upstream). Throws operation_aborted when the caller is cancelled. The
// arguments must outlive the call.
boost::asio::awaitable<std::optional<ProviderResult<Completion>>> chat_with_timeout(Provider& provider,
                                                                                   const ModelConfig& model,
                                                                                   const ModelRequest& request,
                                                                                   std::chrono::nanoseconds timeout);

}  // namespace zelph
