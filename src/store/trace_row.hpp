// TraceRow: one row of the traces table, as the writer stores it and the
// readers give it back. A plain value; safe to move between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelph {

// Fields in column order. Optional texts and `result_error` are stored as
// NULL when absent; the other texts are always stored, possibly empty. The
// unsigned fields are stored as the signed integer with the same 64 bits.
struct TraceRow {
  std::string id;  // 32 lower-case hex digits of a random version-4 UUID
  int64_t ts_ms = 0;
  std::string surface;
  uint64_t scope = 0;
  std::optional<std::string> user_hash;
  std::optional<std::string> question;
  std::string shape;
  std::string served_by;
  std::string intent;
  std::string tier;
  std::string phase;
  std::optional<std::string> tool;
  std::optional<std::string> tool_args;
  std::optional<std::string> call_id;
  std::optional<std::string> result_for;
  std::optional<bool> result_error;
  std::string outcome;
  uint64_t latency_ms = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  double cost_usd = 0.0;
  double confidence = 0.0;
  std::optional<std::string> error;

  bool operator==(const TraceRow&) const = default;
};

}  // namespace zelph
