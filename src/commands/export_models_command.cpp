/*
 * Takes the router's decision models as one value, serialises it, writes the file, and then prints
 * a summary of that same value, so the printed figures describe what was written.
 */
#include "commands/export_models_command.hpp"

#include <fmt/format.h>

#include "native/native_model.hpp"
#include "router/router.hpp"
#include "util/json_debug.hpp"
#include "util/gateway_files.hpp"
#include "util/os_error.hpp"

namespace zelph {

std::string models_summary(const ModelsFile& file) {
  std::string out;
  for (const auto& [name, model] : file.models) {
    // A model's weight count is the sum of the sizes of its tables.
    size_t weights = 0;
    for (const WeightTable& table : model.weights) weights += table.size();
    // The stored accuracy is a fraction: 0.934 prints as 93.4%.
    const std::string accuracy =
        model.holdout_accuracy ? fmt::format("{:.1f}%", *model.holdout_accuracy * 100.0) : std::string("-");
    out += fmt::format("{:6} labels {:>3}  weights {:>8}  trained on {:>7}  held-out accuracy {}\n", name,
                       model.labels.size(), weights, model.trained_on, accuracy);
  }
  return out;
}

Result<void> run_export_models(const Router& router, const cli::ExportModels& args, OfflineOutput output) {
  const ModelsFile file = router.export_models();
  const std::string bytes = write_models_file(file);
  // Returns on failure, so "wrote" is printed only after the write succeeded.
  ZELPH_TRY(write_output_file(args.out, bytes, OutputKind::Plain));
  return offline_put(output.out, models_summary(file) + fmt::format("wrote {} ({:.1f} KB)\n", shown_value(args.out),
                                                                    static_cast<double>(bytes.size()) / 1024.0));
}

}  // namespace zelph
