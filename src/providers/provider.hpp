// The one interface through which every upstream model service is called:
// chat (a complete answer), stream (an answer item by item) and embed. One
// provider object serves any number of concurrent calls; implementations keep
// no state between calls. Each calling coroutine runs on a strand of its own
// (a cancellation is delivered on the cancelling thread; the strand orders it
// against the call's own completion).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/providers.hpp"
#include "providers/model_request.hpp"
#include "providers/provider_types.hpp"

namespace zelph {

// The items of one streamed answer, pulled one at a time. Owned by the caller;
// destroying it closes the upstream body at once. Read by one coroutine at a
// time. It holds everything it reads from: it may outlive the call that made
// it, that call's arguments and the provider object.
class ProviderStream {
 public:
  virtual ~ProviderStream() = default;
  // The next event or error; none once the stream has ended.
  virtual boost::asio::awaitable<std::optional<ProviderResult<StreamEvent>>> next() = 0;
  // The instant by which the whole answer must be over, writes to the client
  // included: whoever relays the stream drops it then, so a client that
  // stops reading cannot hold what the stream holds (a model's slot, the
  // upstream transfer) past it. time_point::max() means none. Fixed for the
  // stream's life; a layer that wraps another answers with the inner one's.
  virtual std::chrono::steady_clock::time_point deadline() const {
    return std::chrono::steady_clock::time_point::max();
  }
};

// Lifetimes: the operations are coroutines that keep the references they are
// given. The caller keeps the provider object, `model`, `request` and `text`
// alive and unchanged until the awaited call has completed, a cancelled one
// included. Abandoning a call, by cancelling or dropping the awaiting
// coroutine, frees the request in flight and any partly read body.
class Provider {
 public:
  virtual ~Provider() = default;

  // A complete answer. `model.model` is the upstream model id.
  virtual boost::asio::awaitable<ProviderResult<Completion>> chat(const ModelConfig& model,
                                                                  const ModelRequest& request) = 0;

  // A streamed answer. A failure before the first item (request not sent,
  // status outside 2xx) is the result of this call, never an item.
  virtual boost::asio::awaitable<ProviderResult<std::unique_ptr<ProviderStream>>> stream(
      const ModelConfig& model, const ModelRequest& request) = 0;

  // The embedding of one text. The default has no endpoint: default_embed.
  virtual boost::asio::awaitable<ProviderResult<std::vector<float>>> embed(const ModelConfig& model,
                                                                           const std::string& text);
};

// Rejected: "provider for {name} has no embeddings endpoint".
ProviderError default_embed(const ModelConfig& model);

// `inner` with `secret` masked (mask_secret) in the error of every item it
// yields; `inner` itself when `secret` is empty.
std::unique_ptr<ProviderStream> masking_stream(std::unique_ptr<ProviderStream> inner, std::string secret);

// `result` with `secret` masked in its error; a success passes unchanged.
template <typename T>
ProviderResult<T> without_secret(ProviderResult<T> result, const std::optional<std::string>& secret) {
  if (result.ok() || !secret) return result;
  return std::move(result).error().without_secret(*secret);
}

}  // namespace zelph
