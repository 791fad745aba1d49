// Construction of the provider clients named in the configuration. Called by
// gateway assembly at start-up, from a coroutine on the process's io_context;
// the clients' HTTP transfers run on `executor`.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "config/providers.hpp"
#include "providers/provider.hpp"
#include "util/error.hpp"

namespace zelph {

// An OpenAI-style client for a provider of kind openai (`azure` false) or
// azure (`azure` true). Reads the key variable once, now. Fails only when the
// HTTP client cannot be built.
Result<std::shared_ptr<Provider>> make_openai_provider(const ProviderConfig& config, bool azure,
                                                       boost::asio::any_io_executor executor);

// An Anthropic Messages client. Reads the key variable once, now. Fails only
// when the HTTP client cannot be built.
Result<std::shared_ptr<Provider>> make_anthropic_provider(const ProviderConfig& config,
                                                          boost::asio::any_io_executor executor);

}  // namespace zelph
