/*
 * Points an OpenAI-style provider client at the fake's /v1 address and builds a Router that knows
 * it as "p". The client is made before the YAML is parsed, and the first step to fail returns its
 * error.
 */
#include "support/fake_router.hpp"

#include "config/config.hpp"
#include "providers/clients.hpp"
#include "router/router.hpp"

namespace zelph::test {

Result<std::shared_ptr<Router>> router_over_fake(const FakeUpstream& fake, const std::string& yaml,
                                                 boost::asio::any_io_executor executor) {
  ProviderConfig pc;
  pc.kind = ProviderKind::OpenAi;
  pc.base_url = fake.base_url() + "/v1";
  auto openai = make_openai_provider(pc, false, executor);
  if (!openai.ok()) return std::move(openai).error();
  auto config = parse_config(yaml);
  if (!config.ok()) return std::move(config).error();
  return Router::create(std::move(config).value(), {}, ProviderMap{{"p", *openai}}, executor);
}

}  // namespace zelph::test
