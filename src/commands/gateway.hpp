// Gateway assembly: from the validated configuration to the one Router of
// the process, with a client per configured provider and the loaded prompts.
// Called once at start by every command except `route` and `eval`, from the
// command's coroutine before anything else runs on the workers; it blocks
// that worker while it reads files.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>

#include "config/config.hpp"
#include "router/router.hpp"
#include "util/error.hpp"

namespace zelph {

// Builds every provider of `config.providers` (whether or not a model uses
// it), then the prompts of `prompts.dir`, checks `prompts.default`, and
// builds the Router. The first failure ends it, with no context added:
//   the provider client's own construction error;
//   "azure provider needs base_url (the resource endpoint)";
//   the error of load_prompts;
//   "prompts.default '{}' not found in prompts dir".
// Nothing built before the failure survives. Clients run on `executor`.
Result<std::shared_ptr<Router>> assemble_gateway(Config config, boost::asio::any_io_executor executor,
                                                 RouterOptions options = {});

}  // namespace zelph
