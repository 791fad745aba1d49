// Slot filling and the structural fits run on every planner-intent request,
// over the whole catalog, before any model is asked.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "planner/fits.hpp"
#include "planner/slots.hpp"
#include "util/regex.hpp"

// The records are written with designated initialisers naming only the
// fields a case sets; the others keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const std::string kQuestion = "What were the orders of customer ACME-1234 in the north region for 2024-05, top 10?";

// Fifty operations of the usual mix: an enum with aliases, a coded id, a
// month, a limit and a flag.
zelph::PlanCatalog catalog_of(int n) {
  zelph::PlanCatalog c;
  for (int i = 0; i < n; ++i) {
    zelph::PlanOperation op{.name = "operation_" + std::to_string(i), .description = "d"};
    zelph::PlanParam region{.type = "enum", .values = {"north", "south", "east", "west", "central_" + std::to_string(i)}};
    region.aliases["north"] = {"northern", "up north"};
    op.params["region"] = region;
    op.params["customer"] = zelph::PlanParam{.pattern = "[A-Z]{2,6}-[0-9]{1,8}"};
    op.params["month"] = zelph::PlanParam{.pattern = "[0-9]{4}-[0-9]{2}", .optional = true};
    op.params["limit"] = zelph::PlanParam{.type = "integer", .min = 1.0, .max = 100.0, .optional = true};
    op.params["archived"] = zelph::PlanParam{.type = "boolean", .default_value = boost::json::value(false)};
    for (const char* p : {"customer", "month"}) {
      c.patterns[{op.name, p}] = *zelph::compile_pattern(*op.params[p].pattern, "^(?:", ")$");
    }
    c.operations.push_back(std::move(op));
  }
  return c;
}

void BM_FillSlots(benchmark::State& state) {
  const zelph::PlanCatalog catalog = catalog_of(1);
  const auto specs = zelph::build_slot_specs(catalog, catalog.operations.front());
  const std::vector<std::string> vocab;
  const boost::json::object preset;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::fill_slots(kQuestion, specs, vocab, preset));
}
BENCHMARK(BM_FillSlots);

void BM_StructuralFits(benchmark::State& state) {
  const zelph::PlanCatalog catalog = catalog_of(static_cast<int>(state.range(0)));
  const std::vector<std::string> vocab;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::find_structural_fits(vocab, kQuestion, catalog));
}
BENCHMARK(BM_StructuralFits)->Arg(50);

}  // namespace
