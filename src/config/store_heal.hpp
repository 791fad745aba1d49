// The `store` section (trace store file, retention, privacy, writer queue)
// and the `heal` section (quarantine threshold, applying stored tuning).
// Plain values, read once at start and shared read-only by every thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/yaml_reader.hpp"

namespace zelph {

// The capacity of the trace store's writer queue for a configured
// `store.queue`: max(queue, 64), and at most 1,048,576 so that an absurd
// value cannot exhaust memory.
size_t store_queue_capacity(uint64_t queue);

// `store` (optional in `Config`: none runs without a trace store).
struct StoreConfig {
  std::string path;               // required; a missing parent directory is created
  bool redact_questions = false;  // keep the question's shape, not its text
  uint64_t retention_days = 30;   // `mine --apply` deletes older traces
  uint64_t queue = 50000;         // usize; read through queue_capacity()

  // The writer queue's capacity: below 64 counts as 64, and values too large
  // to allocate are capped (store_queue_capacity).
  size_t queue_capacity() const;

  bool operator==(const StoreConfig&) const = default;
};

// `heal`. Absent and empty give the same defaults.
struct HealConfig {
  // Error results at which a learned route is quarantined (when they also
  // exceed its clean results).
  uint32_t quarantine_after_failures = 2;
  bool autotune = false;  // apply the miner's stored tuning at start

  bool operator==(const HealConfig&) const = default;
};

}  // namespace zelph

namespace zelph::yaml {

template <>
struct RecordTraits<StoreConfig> {
  static constexpr std::string_view name = "StoreConfig";
  static constexpr std::array fields = {
      required<&StoreConfig::path>("path"),
      field<&StoreConfig::redact_questions>("redact_questions"),
      field<&StoreConfig::retention_days>("retention_days"),
      field<&StoreConfig::queue, AsUsize>("queue"),
  };
};

template <>
struct RecordTraits<HealConfig> {
  static constexpr std::string_view name = "HealConfig";
  static constexpr std::array fields = {
      field<&HealConfig::quarantine_after_failures>("quarantine_after_failures"),
      field<&HealConfig::autotune>("autotune"),
  };
};

}  // namespace zelph::yaml
