/*
 * Builds the full router from a configuration: one client per configured provider, then the
 * prompts, then the router that takes ownership of them all. The first failure ends the assembly
 * and is returned.
 */
#include "commands/gateway.hpp"

#include <fmt/format.h>

#include "prompts/load_prompts.hpp"
#include "providers/clients.hpp"

namespace zelph {

Result<std::shared_ptr<Router>> assemble_gateway(Config config, boost::asio::any_io_executor executor,
                                                 RouterOptions options) {
  ProviderMap providers;
  for (const auto& [name, pc] : config.providers) {
    // A placeholder that the switch replaces with the client or its error.
    Result<std::shared_ptr<Provider>> client = Error("");
    switch (pc.kind) {
      case ProviderKind::Anthropic: client = make_anthropic_provider(pc, executor); break;
      case ProviderKind::OpenAi: client = make_openai_provider(pc, false, executor); break;
      case ProviderKind::Azure:
        if (!pc.base_url) return Error("azure provider needs base_url (the resource endpoint)");
        client = make_openai_provider(pc, true, executor);
        break;
    }
    if (!client.ok()) return std::move(client).error();
    providers.emplace(name, std::move(client).value());
  }

  PromptSet prompts;
  // Without a folder the set stays empty, so a configured default prompt is then refused below.
  if (config.prompts.dir) {
    ZELPH_TRY_ASSIGN(prompts.prompts, load_prompts(*config.prompts.dir));
  }
  if (config.prompts.default_prompt) {
    const std::string& name = *config.prompts.default_prompt;
    if (prompts.prompts.find(name) == prompts.prompts.end()) {
      return Error(fmt::format("prompts.default '{}' not found in prompts dir", name));
    }
    prompts.default_name = name;
  }

  // `config` is moved only here because the steps above still read it.
  return Router::create(std::move(config), std::move(prompts), std::move(providers), std::move(executor), options);
}

}  // namespace zelph
