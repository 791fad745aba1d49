// The Router's three native model slots: reload, export and summaries.
#include <boost/json/object.hpp>

#include "native/model_loading.hpp"
#include "router/router.hpp"
#include "util/log.hpp"

namespace zelph {

NativeReload Router::reload_native_models() {
  const TraceStore* store = trace_store ? &*trace_store : nullptr;
  NativeModels loaded = load_native_models(store, config);
  std::optional<NativeModel>& plan = loaded.plan;
  std::optional<NativeModel>& tool = loaded.tool;
  std::optional<NativeModel>& skill = loaded.skill;
  NativeReload out;
  out.plan = plan.has_value();
  out.tool = tool.has_value();
  if (skill) skill_model.replace(std::move(*skill));
  if (plan) plan_model.replace(std::move(*plan));
  if (tool) tool_model.replace(std::move(*tool));
  return out;
}

ModelsFile Router::export_models() const {
  ModelsFile file;
  const std::pair<const char*, const NativeModelCell*> slots[] = {
      {"plan", &plan_model}, {"tool", &tool_model}, {"skill", &skill_model}};
  for (const auto& [name, cell] : slots) {
    std::shared_ptr<const NativeModel> m = cell->get();
    if (!m) continue;
    // A weight that is not finite would be written as null and the file
    // would no longer load; such a model is left out of the export.
    if (!native_weights_finite(*m)) {
      log::warn(kTargetRouter, "native model has a weight that is not finite; not exported", {{"task", name}});
      continue;
    }
    file.models.emplace(name, *m);
  }
  file.exported_at_ms = static_cast<uint64_t>(std::max<int64_t>(health().clock().wall_ms(), 0));
  return file;
}

boost::json::object Router::native_models_summary() const {
  boost::json::object out;
  const std::pair<const char*, const NativeModelCell*> slots[] = {
      {"plan", &plan_model}, {"tool", &tool_model}, {"skill", &skill_model}};
  for (const auto& [name, cell] : slots) {
    std::shared_ptr<const NativeModel> m = cell->get();
    if (m) {
      out[name] = native_model_summary(*m);
    } else {
      out[name] = nullptr;
    }
  }
  return out;
}

}  // namespace zelph
