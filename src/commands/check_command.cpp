#include "commands/check_command.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdio>

#include <fmt/format.h>

#include "api/intent.hpp"
#include "commands/gateway.hpp"
#include "commands/offline_output.hpp"
#include "learn/persist.hpp"
#include "store/trace_store.hpp"
#include "server/front_layer.hpp"
#include "util/json_debug.hpp"
#include "util/text.hpp"
#include "util/log.hpp"

namespace zelph {

namespace asio = boost::asio;

namespace {

// `s` padded with blanks on the right to at least `width` characters; never cut.
std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// The gateway makes the missing folder of its own files when it serves
// (the file's own folder 0700, any above it 0755); `check` changes nothing
// and says which one.
void say_folder_to_make(std::string_view key, const std::string& path, const std::string& folder) {
  log::info(kTargetCli, "a folder on the way to the gateway's files does not exist yet; serve makes it",
            {{"key", std::string(key)}, {"path", path}, {"folder", folder}});
}

}  // namespace

std::string check_report(const Router& router) {
  std::string out = "config ok\n";
  for (const ModelConfig& m : router.config.models) {
    out += fmt::format("  model {} tier={} provider={} ctx={} tags={}\n", pad(m.name, 14), pad(tier_name(m.tier), 9),
                       pad(m.provider, 10), pad(std::to_string(m.context_window), 8), debug_str_list(m.tags));
  }
  std::vector<std::string> names;
  for (const auto& [name, prompt] : router.prompt_set.prompts) names.push_back(name);
  // std::map over std::string already holds the names in ascending byte order.
  out += fmt::format("  prompts: {}\n", debug_str_list(names));
  return out;
}

asio::awaitable<Result<void>> run_check(Config config) {
  // Start-up blocks this worker on purpose: nothing else runs yet (see run_command).
  auto executor = co_await asio::this_coro::executor;
  // Changes no file: what `serve` would tighten or set aside is reported.
  RouterOptions options;
  options.inspect_only = true;
  Result<std::shared_ptr<Router>> router = assemble_gateway(std::move(config), executor, options);
  if (!router.ok()) co_return std::move(router).error();
  // A key variable without a key refuses what `serve` would answer: a valid
  // configuration, but not one to leave unsaid.
  warn_of_keyless_variables((*router)->config);
  // A routes file or lock that serving could not use fails the check in the
  // words the start-up logs and every persist would fail with.
  if (const auto& path = (*router)->config.routing.learned_routes.persist_path) {
    // Its warnings (loose modes, left as they are) were logged by the load.
    RoutesFileCheck checked = inspect_routes_file(*path, false);
    for (const std::optional<Error>& refused : {checked.refused, checked.lock_refused}) {
      if (refused) co_return Error(refused->chain_text()).context("routing.learned_routes.persist_path cannot be used");
    }
    if (!checked.folder_to_make.empty()) say_folder_to_make("routing.learned_routes.persist_path", *path,
                                                            checked.folder_to_make);
    if (const std::optional<Error>& refused = (*router)->identity_key_refused) {
      co_return Error(refused->chain_text()).context("routing.learned_routes.persist_path cannot be used");
    }
  }
  // The store's files as `serve` would find them, none opened for writing:
  // loose modes are said and left; a folder on the way that other users may
  // change, or anything but a regular file at the store's names, fails the
  // check (`serve` would run without the store).
  if (const auto& store = (*router)->config.store) {
    const StoreFilesCheck checked = inspect_store_files(store->path, false);
    for (const std::string& why : checked.warnings) {
      log::warn(kTargetCli, "check the trace store's files", {{"path", store->path}, {"reason", why}});
    }
    if (checked.refused) co_return Error(checked.refused->chain_text()).context("store.path cannot be used");
    if (!checked.folder_to_make.empty()) say_folder_to_make("store.path", store->path, checked.folder_to_make);
  }
  std::string report = check_report(**router);
  co_return offline_put(stdout, report);
}

}  // namespace zelph
