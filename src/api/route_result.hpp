// The records one routed turn produces for its callers: the attempts made
// with their usage, the confidence of the answer, and the result of a
// non-streamed route. Plain values, copied
// between stages; read by the explanation writers. Any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/attempt_outcome.hpp"
#include "api/chat_message.hpp"
#include "api/route_explanation.hpp"
#include "util/shared_text.hpp"

namespace zelph {

// Tokens and cost of one call; the empty usage is all zero.
struct Usage {
  uint32_t input_tokens = 0;
  uint32_t output_tokens = 0;
  double cost_usd = 0.0;
};

// An upstream's refusal of a call: its HTTP status, the wait it asked for
// ("retry-after" in whole seconds), the message of its error body and the
// error code the body names when that is a short plain word (else empty).
struct UpstreamRefusal {
  uint16_t status = 0;
  std::optional<uint64_t> retry_after_secs;
  std::string message;
  std::string code = std::string();
  bool operator==(const UpstreamRefusal&) const = default;
};

// One model attempt.
struct Attempt {
  std::string model;
  AttemptOutcome outcome = AttemptOutcome::Ok;
  std::string detail;
  uint64_t latency_ms = 0;  // whole milliseconds
  Usage usage;
  // Set when the attempt failed on the upstream's non-2xx answer; not written
  // anywhere, only read to tell the client what kind of failure it was.
  std::optional<UpstreamRefusal> refusal = std::nullopt;
  // Set when the provider had no API key to send: as with a key refused
  // upstream, no retry of the request gets past it.
  bool key_missing = false;
};

// How far an answer can be relied on; the empty report is all zero/false.
struct ConfidenceReport {
  double score = 0.0;      // 0 to 1
  double grounding = 0.0;  // 0 to 1
  bool hedged = false;
  bool cited = false;
  bool ambiguous = false;
  std::optional<boost::json::value> verifier;  // the grader's verdict, when it ran
};

// What a non-streamed route returns: the answer (text or tool calls), who
// produced it and how, and the analysis of the request it answers.
struct RouteResult {
  SharedText answer;               // empty when the answer is tool calls only
  std::vector<ToolCall> tool_calls;
  std::string served_by;           // a model name or a lane label ("rule:{}", ...)
  std::string model;               // upstream model id; empty when no model answered
  Usage usage;
  std::vector<Attempt> attempts;   // in the order they were recorded
  ConfidenceReport confidence;
  std::optional<CacheInfo> cache;  // only for answers from the response cache
  RouteExplanation decision;
  bool clarification = false;      // the answer is a clarifying question
  bool abstained = false;          // the answer is the weak-retrieval abstention
  // What the upstream that wrote the answer gave beside it, for the client's
  // wire object: null/zero for answers no upstream wrote for this request
  // (templates, the cache, learned routes, the planner).
  std::optional<boost::json::value> logprobs = std::nullopt;
  std::optional<std::string> refusal = std::nullopt;
  uint32_t cached_tokens = 0;
  uint32_t reasoning_tokens = 0;
  uint32_t cache_write_tokens = 0;
};

}  // namespace zelph
