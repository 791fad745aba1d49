// Loading one task's stored native model from its two sources, the trace
// store's kv table and the models file, and choosing between them. Blocking
// (a read-only database connection, the file): call it on a blocking worker,
// or at start-up before anything is served.
#pragma once

#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "native/native_model.hpp"

namespace zelph {

class TraceStore;

// The model stored under `kv_key` ("native:plan", "native:tool" or
// "native:skill"): the kv copy (read only when `store` is given) and the
// entry of the task in `decisions.models_file` (read only when the
// configuration names one); the file copy wins only when it was trained
// strictly later. None when neither exists. Never fails: a kv copy that is
// missing or unreadable counts as absent silently; a models file that
// cannot be read or parsed is logged as WARN "decisions.models_file {}: {}"
// (target zelphgw::router) and counts as absent. The file is read afresh on
// every call.
std::optional<NativeModel> load_native_model(const TraceStore* store, const Config& config, std::string_view kv_key);

}  // namespace zelph
