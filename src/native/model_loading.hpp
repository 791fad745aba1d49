// Loading the tasks' stored native models from their two sources, the trace
// store's kv table and the models file, and choosing between them. Blocking
// (a read-only database connection, the file): call it on a blocking worker,
// or at start-up before anything is served.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "native/native_model.hpp"

namespace zelph {

class TraceStore;

// The largest models file that is read at all: far above what the three
// models of a large deployment take, far below what would exhaust memory
// once parsed.
inline constexpr size_t kMaxModelsFileBytes = 512 * 1024 * 1024;

// The model stored under `kv_key` ("native:plan", "native:tool" or
// "native:skill"): the kv copy (read only when `store` is given) and the
// entry of the task in `decisions.models_file` (read only when the
// configuration names one); the file copy wins only when it was trained
// strictly later. None when neither exists. Never fails: a missing kv copy
// counts as absent silently; a kv copy that does not read as a model is
// logged as WARN "trace store {kv_key}: {}" and counts as absent; a models
// file that cannot be read (a folder on the way to it, or the file, that
// another user may change, as read_input_file says; not a regular file, larger than
// `max_models_file_bytes`, an OS error) or parsed is logged as WARN
// "decisions.models_file {}: {}" (target zelphgw::router) and counts as
// absent. The file is read afresh on every call.
std::optional<NativeModel> load_native_model(const TraceStore* store, const Config& config, std::string_view kv_key,
                                             size_t max_models_file_bytes = kMaxModelsFileBytes);

// The three tasks' models, each chosen as load_native_model chooses it.
struct NativeModels {
  std::optional<NativeModel> plan;
  std::optional<NativeModel> tool;
  std::optional<NativeModel> skill;
};

// As load_native_model for the plan, tool and skill keys, with the models
// file read and parsed once for all three (a failing file is still warned
// about once per task, in the order plan, tool, skill).
NativeModels load_native_models(const TraceStore* store, const Config& config,
                                size_t max_models_file_bytes = kMaxModelsFileBytes);

}  // namespace zelph
