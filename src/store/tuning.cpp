/*
 * Parses JSON text into a Tuning: the field table drives the record reader, which hands back a
 * field's index for the switch to read into its member.
 */
#include "store/tuning.hpp"

#include "util/json_reader.hpp"
#include "util/json_record.hpp"

namespace zelph {

namespace {

// Order matters: parse switches on the position here, so index 2 must stay timeouts_secs unless
// the cases move too.
constexpr JsonField kTuningFields[] = {
    {"hedge_after_ms"}, {"decision_min_confidence"}, {"timeouts_secs", true}, {"measured_at_ms", true}};
constexpr JsonRecordSpec kTuningSpec{"Tuning", kTuningFields};

}  // namespace

Result<Tuning> Tuning::parse(std::string_view text) {
  JsonReader r(text);
  return read_whole(r, [](JsonReader& rr) -> Result<Tuning> {
    Tuning t;
    ZELPH_TRY(read_record(rr, kTuningSpec, [&](size_t i) -> Result<void> {
      switch (i) {
        case 0: return read_into(rr, t.hedge_after_ms);
        case 1: return read_into(rr, t.decision_min_confidence);
        case 2:
          t.timeouts_secs.clear();
          return read_map(rr, [&](std::string&& name) -> Result<void> {
            uint64_t secs = 0;
            ZELPH_TRY(read_into(rr, secs));
            // Should a name arrive twice, the later seconds replace the earlier.
            t.timeouts_secs.insert_or_assign(std::move(name), secs);
            return {};
          });
        default: return read_into(rr, t.measured_at_ms);
      }
    }));
    return t;
  });
}

}  // namespace zelph
