/*
 * Turns the raw pieces of a model call into what route execution works with: elapsed times, priced
 * usage, errors and a time-limited reply. The functions keep no state of their own. A call goes
 * through the timed chat first, and the others then describe its outcome.
 */
#include "execution/model_call.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/provider.hpp"
#include "router/router.hpp"
#include "util/log.hpp"
#include "util/race.hpp"

namespace zelph {

namespace asio = boost::asio;

uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // The cast drops the fraction, so 1.9 ms gives 1 and 0.4 ms gives 0.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

Usage usage_of(const ModelConfig& model, uint32_t input_tokens, uint32_t output_tokens) {
  Usage u;
  u.input_tokens = input_tokens;
  u.output_tokens = output_tokens;
  u.cost_usd = model.cost.usd(input_tokens, output_tokens);
  return u;
}

Error provider_not_initialised(const ModelConfig& model) {
  return Error("provider " + model.provider + " not initialised");
}

Error gateway_shortage(const ModelConfig& model, const ProviderError& err) {
  log::warn(kTargetRouter, "no upstream connection for lack of local resources; the model is not at fault",
            {{"model", model.name}, {"error", err.text()}});
  // The full error text goes to the log above, while the returned error carries the display form.
  return Error("could not call " + model.name + ": " + err.display())
      .with_class(FailureClass{FailureClass::Kind::Overloaded,
                               "server short of resources for upstream connections; retry shortly", 1});
}

asio::awaitable<std::optional<ProviderResult<Completion>>> chat_with_timeout(Provider& provider,
                                                                            const ModelConfig& model,
                                                                            const ModelRequest& request,
                                                                            std::chrono::nanoseconds timeout) {
  // Two layers come back: an empty optional is the time-out, and a filled one can still hold the
  // provider's error, so test the optional first.
  co_return co_await race_deadline(provider.chat(model, request), timeout);
}

}  // namespace zelph
