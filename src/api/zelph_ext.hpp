// The gateway's per-request extension object ("zelphgw" in both request
// bodies) and the retrieved context passages it carries, with their readers
// at the cursor of a request-body reader. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/intent.hpp"
#include "api/json_body.hpp"
#include "util/error.hpp"
#include "util/json_reader.hpp"

namespace zelph {

// The most context passages a request may carry; more are refused as the
// read passes the count (see CountGuard).
inline constexpr size_t kMaxContextChunks = 256;

// One passage retrieved by the client.
struct Chunk {
  std::string text;
  std::optional<double> score;  // the retriever's relevance; any value accepted
  std::optional<std::string> source;
  bool operator==(const Chunk&) const = default;
};

// Per-request routing options. No field is checked beyond its JSON type:
// budgets and scores are taken as given and judged by their users.
struct ZelphExt {
  std::vector<Chunk> context;
  std::vector<std::string> tags;
  std::optional<double> max_cost_usd;
  std::optional<uint64_t> max_latency_ms;
  std::optional<Intent> intent;
  std::optional<Tier> tier;
  std::optional<std::string> prompt;
  std::optional<std::string> cache_key;
  std::optional<std::string> cache;
  std::optional<std::string> user;
  bool operator==(const ZelphExt&) const = default;
};

// Reads the value of "zelphgw": none for null, else the record in object or
// positional form (undeclared members skipped, a repeated key fails with
// "duplicate field `{}`", an eleventh element with "trailing characters").
// Fails with the reader's failure recorded; the input stands after the value
// on success.
Result<std::optional<ZelphExt>> deserialize_zelph_ext(JsonReader& r);
// The same within a request body, its context passages counted by `guard`.
Result<void> read_zelph_ext(JsonReader& r, std::optional<ZelphExt>& out, CountGuard& guard);

// Reads one context element: an object (text required) or an array of one
// to three elements ("invalid length 0, expected struct Chunk with 3
// elements" when empty); any other value, null included, is a type error.
Result<Chunk> deserialize_chunk(JsonReader& r);

// `read_into` forms so the records nest in lists and optionals.
Result<void> read_into(JsonReader& r, Chunk& out);
Result<void> read_into(JsonReader& r, std::optional<ZelphExt>& out);

}  // namespace zelph
