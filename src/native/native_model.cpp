#include "native/native_model.hpp"

namespace zelph {

std::optional<NativeModel> load_native_model(const TraceStore*, const Config&, std::string_view) {
  return std::nullopt;
}

std::optional<NativeModel> train_native_model(const std::vector<TrainingRow>&) { return std::nullopt; }

std::vector<TrainingRow> skill_training_rows(const PromptSet&) { return {}; }

}  // namespace zelph
