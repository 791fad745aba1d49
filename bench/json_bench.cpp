// Reading and writing a chat request body of about 10 KB: every request
// passes through the strict reader once and most answers through the writer.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/json_write.hpp"

namespace {

std::string chat_body() {
  boost::json::array messages;
  messages.push_back(boost::json::object{{"role", "system"}, {"content", "You answer questions about orders."}});
  for (int i = 0; messages.size() < 40; ++i) {
    std::string text = "Message " + std::to_string(i) +
                       ": what is the status of order 12345? Please include the \"shipping\" date.\n"
                       "Details: caf\xC3\xA9, 2.5 kg, ETA 3 days.";
    messages.push_back(boost::json::object{{"role", i % 2 ? "assistant" : "user"}, {"content", text}});
  }
  boost::json::object tool{{"type", "function"},
                           {"function", boost::json::object{{"name", "order_status"},
                                                            {"description", "Look up an order"},
                                                            {"parameters", boost::json::object{{"type", "object"}}}}}};
  boost::json::object body{{"model", "auto"},
                           {"messages", messages},
                           {"temperature", 0.2},
                           {"max_tokens", 512},
                           {"tools", boost::json::array{tool}},
                           {"zelphgw", boost::json::object{{"tags", boost::json::array{"a", "b"}},
                                                           {"max_cost_usd", 0.01}}}};
  return zelph::write_json(body);
}

void BM_JsonReadChatBody(benchmark::State& state) {
  const std::string text = chat_body();
  for (auto _ : state) {
    zelph::JsonReader r(text);
    auto v = r.read_value();
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonReadChatBody);

void BM_JsonSkipChatBody(benchmark::State& state) {
  const std::string text = chat_body();
  for (auto _ : state) {
    zelph::JsonReader r(text);
    benchmark::DoNotOptimize(r.skip_value());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonSkipChatBody);

void BM_JsonWriteChatBody(benchmark::State& state) {
  const std::string text = chat_body();
  auto v = zelph::parse_json(text);
  for (auto _ : state) benchmark::DoNotOptimize(zelph::write_json(*v));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonWriteChatBody);

void BM_JsonWriteFloats(benchmark::State& state) {
  double x = 0.1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelph::format_json_f64(x));
    x *= 1.0000001;
  }
}
BENCHMARK(BM_JsonWriteFloats);

}  // namespace
