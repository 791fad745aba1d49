/*
 * Loads trained models from a key-value table and an optional models file, and keeps one per task.
 * Both sources give an empty optional when they have nothing usable, so a broken copy in one never
 * hides a good one in the other. The file is parsed into a holder that is then emptied task by
 * task.
 */
#include "native/model_loading.hpp"

#include <fmt/format.h>

#include <string>

#include "store/store_reader.hpp"
#include "store/trace_store.hpp"
#include "util/gateway_files.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

constexpr std::string_view kKeyPrefix = "native:";

// Strips the prefix as often as it is repeated: "native:plan" and "native:native:plan" both give
// "plan", and a key without it is unchanged.
std::string_view task_name(std::string_view key) {
  while (key.substr(0, kKeyPrefix.size()) == kKeyPrefix) key.remove_prefix(kKeyPrefix.size());
  return key;
}

// The models file, read and parsed; none when no file is configured.
std::optional<Result<ModelsFile>> read_configured_models_file(const Config& config, size_t max_bytes) {
  // The outer optional means no file is configured, which stays silent. A failed Result inside it
  // means the file was unusable, which file_copy warns about.
  if (!config.decisions || !config.decisions->models_file) return std::nullopt;
  Result<std::string> text = read_input_file(*config.decisions->models_file, max_bytes, false);
  if (!text.ok()) {
    // The warning names the file: what failed is said after it, without
    // the read's "reading {path}".
    const std::vector<std::string>& causes = text.error().causes();
    // The first cause becomes the message and the rest stay its causes. An error without causes is
    // passed on whole.
    if (causes.empty()) return Result<ModelsFile>(text.error());
    return Result<ModelsFile>(Error(causes.front(), std::vector<std::string>(causes.begin() + 1, causes.end())));
  }
  Result<ModelsFile> file = read_models_file(*text);
  return file;
}

std::optional<NativeModel> kv_copy(const TraceStore* store, std::string_view key) {
  if (store == nullptr) return std::nullopt;
  std::optional<std::string> text = kv_get(store->path(), std::string(key));
  if (!text) return std::nullopt;
  Result<NativeModel> parsed = parse_native_model(*text);
  if (!parsed.ok()) {
    log::warn(kTargetRouter, fmt::format("trace store {}: {}", key, parsed.error().message()));
    return std::nullopt;
  }
  return std::move(parsed).value();
}

// The task's file copy, moved out of `file`: each task's entry is taken
// once.
std::optional<NativeModel> file_copy(const Config& config, std::optional<Result<ModelsFile>>& file,
                                     std::string_view key) {
  if (!file) return std::nullopt;
  if (!file->ok()) {
    // Reading the configured path is valid here because `file` is only filled when models_file is
    // set.
    log::warn(kTargetRouter,
              fmt::format("decisions.models_file {}: {}", *config.decisions->models_file, file->error().chain_text()));
    return std::nullopt;
  }
  auto it = file->value().models.find(std::string(task_name(key)));
  if (it == file->value().models.end()) return std::nullopt;
  return std::move(it->second);
}

// Equal times favour the kv copy: with both at 1000 kv wins, and the file needs 1001 or later.
std::optional<NativeModel> choose(std::optional<NativeModel> kv, std::optional<NativeModel> file) {
  if (kv && file) return file->trained_at_ms > kv->trained_at_ms ? std::move(file) : std::move(kv);
  if (file) return file;
  return kv;
}

}  // namespace

std::optional<NativeModel> load_native_model(const TraceStore* store, const Config& config, std::string_view kv_key,
                                             size_t max_models_file_bytes) {
  std::optional<NativeModel> kv = kv_copy(store, kv_key);
  std::optional<Result<ModelsFile>> file = read_configured_models_file(config, max_models_file_bytes);
  return choose(std::move(kv), file_copy(config, file, kv_key));
}

NativeModels load_native_models(const TraceStore* store, const Config& config, size_t max_models_file_bytes) {
  std::optional<Result<ModelsFile>> file = read_configured_models_file(config, max_models_file_bytes);
  NativeModels out;
  // The three lines share one parsed file, which works because each takes a different entry.
  out.plan = choose(kv_copy(store, "native:plan"), file_copy(config, file, "native:plan"));
  out.tool = choose(kv_copy(store, "native:tool"), file_copy(config, file, "native:tool"));
  out.skill = choose(kv_copy(store, "native:skill"), file_copy(config, file, "native:skill"));
  return out;
}

}  // namespace zelph
