#include "native/model_loading.hpp"

#include <fmt/format.h>

#include "store/store_reader.hpp"
#include "store/trace_store.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace {

constexpr std::string_view kKeyPrefix = "native:";

std::string_view task_name(std::string_view key) {
  while (key.substr(0, kKeyPrefix.size()) == kKeyPrefix) key.remove_prefix(kKeyPrefix.size());
  return key;
}

std::optional<NativeModel> file_copy(const std::string& path, std::string_view key) {
  Result<std::string> text = read_file_bytes(path);
  Result<ModelsFile> file = text.ok() ? read_models_file(*text) : Result<ModelsFile>(text.error());
  if (!file.ok()) {
    log::warn(kTargetRouter, fmt::format("decisions.models_file {}: {}", path, file.error().message()));
    return std::nullopt;
  }
  auto it = file->models.find(std::string(task_name(key)));
  if (it == file->models.end()) return std::nullopt;
  return std::move(it->second);
}

}  // namespace

std::optional<NativeModel> load_native_model(const TraceStore* store, const Config& config, std::string_view kv_key) {
  std::optional<NativeModel> kv;
  if (store != nullptr) {
    std::optional<std::string> text = kv_get(store->path(), std::string(kv_key));
    if (text) {
      Result<NativeModel> parsed = parse_native_model(*text);
      if (parsed.ok()) kv = std::move(parsed).value();
    }
  }
  std::optional<NativeModel> file;
  if (config.decisions && config.decisions->models_file) file = file_copy(*config.decisions->models_file, kv_key);
  if (kv && file) return file->trained_at_ms > kv->trained_at_ms ? std::move(file) : std::move(kv);
  if (file) return file;
  return kv;
}

}  // namespace zelph
