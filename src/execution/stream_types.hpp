// The records of a streamed route: a model stream opened by a streamed
// attempt, and the route handed to the HTTP layer (its metadata and one event
// stream). Owned by one request; the event stream is read by one coroutine
// at a time and dropping it ends every layer at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/route_explanation.hpp"
#include "api/route_result.hpp"
#include "config/providers.hpp"
#include "providers/provider.hpp"
#include "router/model_health.hpp"
#include "util/clock.hpp"

namespace zelph {

// A model stream whose first usable event has arrived.
struct OpenedStream {
  ModelConfig model;
  StreamEvent first_event;
  MonoTime started{};                // just before the stream was requested
  std::chrono::nanoseconds timeout{};  // the attempt time-out
  std::unique_ptr<ProviderStream> stream;  // positioned after the first event
  SlotGrant permit;                  // the model's concurrency permit, if it has a limit
};

// What a streamed route yields: the route's metadata and its events.
struct StreamedRoute {
  RouteExplanation decision;
  std::optional<CacheInfo> cache;
  std::string served_by;
  std::string model;
  std::vector<Attempt> attempts;
  std::unique_ptr<ProviderStream> events;
  // The model whose live stream the events relay; none for a ready answer
  // sent as a canned stream. Its prices give the cost of the streamed answer.
  std::optional<ModelConfig> live_model;
};

}  // namespace zelph
