// Decoding streamed Chat Completions chunks and Responses events: every token
// of a streamed answer passes through one of these machines once.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "providers/openai_stream.hpp"

namespace {

template <typename Machine>
void decode(benchmark::State& state, const std::vector<std::string>& payloads) {
  size_t items = 0;
  for (auto _ : state) {
    // Each pass decodes a whole stream from its start, so a machine that has seen the end of one
    // stream is not fed the next.
    Machine m;
    std::deque<zelph::StreamItem> q;
    for (const auto& p : payloads) {
      m.payload(p, q);
      // Counted and cleared per payload; without the clear, earlier items would be counted again.
      items += q.size();
      q.clear();
    }
  }
  benchmark::DoNotOptimize(items);
  // The rate is in payloads, not decoded items: 202 per pass for chat chunks, 201 for Responses
  // events.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * payloads.size()));
}

void BM_ChatCompletionsChunks(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 200; ++i) {
    // The raw string closes right after "word ", so the loop number lands inside the JSON text:
    // chunk 7 carries "word 7".
    payloads.push_back(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":"word )" +
                       std::to_string(i) + R"("},"finish_reason":null}]})");
  }
  payloads.push_back(R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":200}})");
  // The end marker is plain text, not JSON, and follows the usage chunk, whose choices are empty.
  payloads.push_back("[DONE]");
  decode<zelph::ChatCompletionsMachine>(state, payloads);
}
BENCHMARK(BM_ChatCompletionsChunks);

void BM_ResponsesEvents(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 200; ++i) {
    payloads.push_back(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":0,"content_index":0,"delta":"word )" +
                       std::to_string(i) + R"("})");
  }
  // Here the final event itself carries the usage, and no end marker follows.
  payloads.push_back(R"({"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":100,"output_tokens":200}}})");
  decode<zelph::ResponsesMachine>(state, payloads);
}
BENCHMARK(BM_ResponsesEvents);

}  // namespace
