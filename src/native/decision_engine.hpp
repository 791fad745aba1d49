// The client of the external decision engine, built once by the Router at
// start when the configuration asks for an external engine with a URL. Its
// members are fixed after construction; the HTTP client is safe for
// concurrent use from any coroutine.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "config/cache_decisions.hpp"

namespace zelph {

class HttpClient;  // callers that send through `http` include providers/http_client.hpp

struct DecisionEngineClient {
  DecisionConfig config;              // a copy of the whole `decisions` section
  std::optional<std::string> api_key; // read once at start from `decisions.api_key_env`
  std::shared_ptr<HttpClient> http;   // its own client, pooled connections idle out after 90 s
};

}  // namespace zelph
