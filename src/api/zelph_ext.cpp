/*
 * Reads the extension object and its passages by giving the record reader a field table and a
 * callback, which reads the value of the field whose index it gets. The public readers of the
 * extension share one function and differ only in whether a guard counts the passages. Values come
 * straight from the cursor, and the first failure ends the read and is handed up through every
 * caller.
 */
#include "api/zelph_ext.hpp"

#include "api/intent_json.hpp"
#include "util/json_record.hpp"

namespace zelph {

namespace {

// The flag marks a required field: a chunk needs its text, while score and source may be left out.
constexpr JsonField kChunkFields[] = {{"text", true}, {"score"}, {"source"}};
constexpr JsonRecordSpec kChunkSpec{"Chunk", kChunkFields};

// The position here is the index the switch in read_ext gets: "tier" is sixth, so it arrives as
// case 5. Reordering one without the other would store values in the wrong members.
constexpr JsonField kExtFields[] = {{"context"}, {"tags"},   {"max_cost_usd"}, {"max_latency_ms"}, {"intent"},
                                    {"tier"},    {"prompt"}, {"cache_key"},    {"cache"},          {"user"}};
constexpr JsonRecordSpec kExtSpec{"ZelphExt", kExtFields};

}  // namespace

Result<Chunk> deserialize_chunk(JsonReader& r) {
  Chunk c;
  ZELPH_TRY(read_record(r, kChunkSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(r, c.text);
      case 1: return read_into(r, c.score);
      default: return read_into(r, c.source);
    }
  }));
  return c;
}

Result<void> read_into(JsonReader& r, Chunk& out) {
  ZELPH_TRY_ASSIGN(out, deserialize_chunk(r));
  return {};
}

namespace {

// `guard` counts the passages within a request body; none elsewhere.
Result<std::optional<ZelphExt>> read_ext(JsonReader& r, CountGuard* guard) {
  ZELPH_TRY_ASSIGN(bool is_null, r.take_null());
  if (is_null) return std::optional<ZelphExt>();
  ZelphExt e;
  ZELPH_TRY(read_record(r, kExtSpec, [&](size_t i) -> Result<void> {
    switch (i) {
      case 0:
        e.context.clear();
        return read_array(r, "a sequence", [&](size_t at) -> Result<void> {
          // Counted before the element is read, so a passage over the limit is refused before
          // space is made for it.
          if (guard) ZELPH_TRY(guard->element(r, at, "context chunks", kMaxContextChunks, std::nullopt));
          return read_into(r, e.context.emplace_back());
        });
      case 1: return read_into(r, e.tags);
      case 2: return read_into(r, e.max_cost_usd);
      case 3: return read_into(r, e.max_latency_ms);
      case 4: return read_into(r, e.intent);
      case 5: return read_into(r, e.tier);
      case 6: return read_into(r, e.prompt);
      case 7: return read_into(r, e.cache_key);
      case 8: return read_into(r, e.cache);
      default: return read_into(r, e.user);
    }
  }));
  return std::optional<ZelphExt>(std::move(e));
}

}  // namespace

Result<std::optional<ZelphExt>> deserialize_zelph_ext(JsonReader& r) {
  return read_ext(r, nullptr);
}

Result<void> read_zelph_ext(JsonReader& r, std::optional<ZelphExt>& out, CountGuard& guard) {
  ZELPH_TRY_ASSIGN(out, read_ext(r, &guard));
  return {};
}

Result<void> read_into(JsonReader& r, std::optional<ZelphExt>& out) {
  ZELPH_TRY_ASSIGN(out, deserialize_zelph_ext(r));
  return {};
}

}  // namespace zelph
