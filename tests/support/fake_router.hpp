// A Router whose one provider, "p", is the OpenAI-style client of a fake
// upstream: the road of a request through the real provider code, for the
// route, server and command tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "support/fake_upstream.hpp"
#include "util/error.hpp"

namespace zelph {
class Router;
}

namespace zelph::test {

// The Router of the configuration `yaml` (which names provider "p"), with
// "p" served by `fake`. Fails as the configuration or the Router does.
Result<std::shared_ptr<Router>> router_over_fake(const FakeUpstream& fake, const std::string& yaml,
                                                 boost::asio::any_io_executor executor);

}  // namespace zelph::test
