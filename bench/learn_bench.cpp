// The slot scan and the exact route match run on every tool-selecting
// request; a learned route should answer in microseconds. Parking, deriving
// and rendering templates cost no more than their input.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/route_request.hpp"
#include "config/config.hpp"
#include "execution/answer_templates.hpp"
#include "execution/learning.hpp"
#include "learn/answer_template.hpp"
#include "learn/context_runs.hpp"
#include "learn/observed_turn.hpp"
#include "learn/pending.hpp"
#include "learn/route_memory.hpp"
#include "learn/shapes.hpp"
#include "learn/template_agreement.hpp"
#include "learn/template_derivation.hpp"
#include "router/router.hpp"
#include "router/runtime_tables.hpp"
#include "util/clock.hpp"
#include "util/ids.hpp"

namespace {

const std::string kQuestion = "What were the orders of Acme Corp for 2024-05 on invoice INV-1234, about 12.5% up?";

void BM_ScanSlots(benchmark::State& state) {
  const std::vector<std::string> vocab;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::scan_slots(kQuestion, vocab));
}
BENCHMARK(BM_ScanSlots);

void BM_ScanSlotsWithVocabulary(benchmark::State& state) {
  std::vector<std::string> vocab;
  for (int i = 0; i < state.range(0); ++i) vocab.push_back("entity number " + std::to_string(i));
  vocab.push_back("acme corp");
  for (auto _ : state) benchmark::DoNotOptimize(zelph::scan_slots(kQuestion, vocab));
}
BENCHMARK(BM_ScanSlotsWithVocabulary)->Arg(10)->Arg(100);

void BM_ExactMatch(benchmark::State& state) {
  zelph::LearnedRouteSettings settings;
  settings.ttl_secs = 3600;
  settings.max_routes = 100000;
  zelph::LearnedRouteMemory memory(settings, zelph::system_clock());
  for (int i = 0; i < state.range(0); ++i) {
    memory.learn(1, "orders " + std::to_string(i) + " of INV-1", "t", R"({"id":"INV-1"})", std::nullopt, false,
                 std::nullopt);
  }
  memory.learn(1, "status of INV-1 for 2024-05", "t", R"({"id":"INV-1","m":"2024-05"})", std::nullopt, false,
               std::nullopt);
  const std::string question = "Status of INV-77 for 2023-11";
  for (auto _ : state) benchmark::DoNotOptimize(memory.match_request(1, question));
}
BENCHMARK(BM_ExactMatch)->Arg(10)->Arg(5000);

void BM_SimilarityMatch(benchmark::State& state) {
  zelph::LearnedRouteSettings settings;
  settings.ttl_secs = 3600;
  settings.max_routes = 100000;
  settings.min_similarity = 0.99;
  zelph::LearnedRouteMemory memory(settings, zelph::system_clock());
  std::vector<float> v(state.range(1), 0.5f);
  for (int i = 0; i < state.range(0); ++i) {
    v[0] = static_cast<float>(i);
    memory.learn(1, "orders " + std::to_string(i) + " of INV-1", "t", R"({"id":"INV-1"})", std::nullopt, false, v);
  }
  std::vector<float> embedding(state.range(1), 0.25f);
  for (auto _ : state) benchmark::DoNotOptimize(memory.match_request(1, "status of INV-2", &embedding));
}
BENCHMARK(BM_SimilarityMatch)->Args({1000, 384});


// Work that grows with what a client sends: each of these must stay linear
// in the size of its input.

void BM_ScanSlotsLongNumberRun(benchmark::State& state) {
  std::string question;
  while (question.size() < static_cast<size_t>(state.range(0))) question += "1 ";
  const std::vector<std::string> vocab;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::scan_slots(question, vocab));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(question.size()));
}
BENCHMARK(BM_ScanSlotsLongNumberRun)->Arg(40 << 10)->Arg(160 << 10)->Arg(400 << 10)->Unit(benchmark::kMillisecond);

// The identity of a turn over a long system text with names, numbers and
// dates: the cost per byte at 2 MB is that at 200 KB.
void BM_TurnIdentity(benchmark::State& state) {
  std::string system = "You assist our customer Jane Roe of acme-corp. ";
  for (int i = 0; system.size() < static_cast<size_t>(state.range(0)); ++i) {
    system += "Rule " + std::to_string(i) + ": order " + std::to_string(10000 + i * 7) +
              " of Springfield, placed on 2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10) +
              ", ships within " + std::to_string(i % 90) + " days. ";
  }
  zelph::RouteRequest request;
  request.messages.push_back(zelph::ChatMessage{"system", system, {}, std::nullopt});
  request.messages.push_back(zelph::ChatMessage::user("What is the weather in Berlin?"));
  const zelph::IdentityKey key{1, 2};
  const std::vector<std::string> vocab;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::turn_identity(key, request));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(system.size()));
}
BENCHMARK(BM_TurnIdentity)->Arg(200 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond);

// A system text of about 64 KB read for runs, by script (the compared form
// of every kind is built from it): the cost per byte of any script stays
// within three times ASCII's. Letters without a canonical decomposition
// are folded through a table; words of Han, kana and Thai come from ICU's
// dictionary word breaks; identifiers join their parts.
void BM_ReadTextsByScript(benchmark::State& state) {
  static const char* const kSentences[] = {
      "You assist our customer Jane Roe of acme-corp, order ORD-10004, mail jane.roe@example.com. ",
      "Kunde Søren Ærøskøbing, Łukasz Wałęsa, Đorđe Þórsson; Straße 12, Œuvre. ",
      "Клиент: Ольга Смирнова, заказ отправлен в понедельник утром. ",
      "お客様は山田花子様です。東京都庁の近くにお住まいで、ご注文は明日届きます。",
      "สวัสดีครับ ผมชื่อสมชาย ลูกค้าของเราอยู่ที่กรุงเทพมหานคร ",
      "고객 김민준님의 주문을 도와주세요. 배송은 내일 도착합니다. ",
  };
  const char* sentence = kSentences[state.range(0)];
  std::string system;
  while (system.size() < (64u << 10)) system += sentence;
  for (auto _ : state) {
    zelph::RequestTexts texts;
    texts.add(zelph::TextKind::System, system);
    benchmark::DoNotOptimize(texts.canonical(zelph::TextKind::System).size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(system.size()));
  static const char* const kNames[] = {"ascii", "latin", "cyrillic", "japanese", "thai", "hangul"};
  state.SetLabel(kNames[state.range(0)]);
}
BENCHMARK(BM_ReadTextsByScript)->DenseRange(0, 5)->Unit(benchmark::kMicrosecond);

// Parking one template into a table that already holds `range(0)` young
// entries, and settling it again, as a served route and its result do.
template <typename Entry, typename Park>
void park_into_full_table(benchmark::State& state, Park park) {
  zelph::ParkedMap<Entry> map;
  const zelph::MonoTime t0 = zelph::system_clock().now();
  int64_t n = 0;
  for (; n < state.range(0); ++n) {
    Entry e;
    e.created_at = t0 + std::chrono::microseconds(n);
    map.insert_or_assign("call_" + std::to_string(n), std::move(e));
  }
  for (auto _ : state) {
    Entry e;
    e.created_at = t0 + std::chrono::microseconds(n);
    const std::string id = "call_" + std::to_string(n++);
    park(map, id, std::move(e));
    benchmark::DoNotOptimize(map.extract(id));
  }
}

void BM_ParkTemplate(benchmark::State& state) {
  park_into_full_table<zelph::PendingTemplate>(
      state, [](zelph::ParkedMap<zelph::PendingTemplate>& map, const std::string& id, zelph::PendingTemplate e) {
        zelph::insert_pending_template(map, id, std::move(e), 900);
      });
}
BENCHMARK(BM_ParkTemplate)->Arg(1000)->Arg(10000)->Arg(100000);

void BM_ParkLearnableCall(benchmark::State& state) {
  park_into_full_table<zelph::PendingLearn>(
      state, [](zelph::ParkedMap<zelph::PendingLearn>& map, const std::string& id, zelph::PendingLearn e) {
        map.expire(e.created_at, 3600);
        map.insert_or_assign(id, std::move(e));
      });
}
BENCHMARK(BM_ParkLearnableCall)->Arg(100000);

// Serving a learned route at the table's bound: every call whose result never
// comes back stays until 200,000 are held, then each new one pushes out the
// oldest. The shared table runs under one lock, as the route step uses it.
void BM_ServedCallAtTheBound(benchmark::State& state) {
  static zelph::LockedTable<zelph::ServedCallTable> table;
  constexpr size_t kMax = 200000;
  const zelph::MonoTime t0 = zelph::system_clock().now();
  if (state.thread_index() == 0 && table.size() < kMax) {
    table.with([&](zelph::ServedCallTable& t) {
      for (size_t i = 0; i < kMax; ++i) {
        t.insert(zelph::prefixed_id("call_"), zelph::ServedRouteCall{1, t0}, 100000, std::chrono::hours(1), kMax);
      }
    });
  }
  for (auto _ : state) {
    const std::string id = zelph::prefixed_id("call_");
    const zelph::MonoTime now = zelph::system_clock().now();
    table.with([&](zelph::ServedCallTable& t) {
      t.insert(id, zelph::ServedRouteCall{1, now}, 100000, std::chrono::hours(1), kMax);
    });
  }
}
BENCHMARK(BM_ServedCallAtTheBound)->Threads(1)->Threads(4)->UseRealTime();

// A 48 KB worked answer holding the result's two literals about 500
// times among other words. With short paths the template is built; with
// long ones it grows past its bound and is refused.
void BM_DeriveLongAnswer(benchmark::State& state) {
  std::string answer;
  while (answer.size() < (48u << 10)) {
    answer += "ab ";
    for (int i = 0; i < 30; ++i) answer += "word ";
    answer += "cd ";
    for (int i = 0; i < 9; ++i) answer += "other ";
  }
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  const std::string result = R"({")" + key + R"(a":"ab",")" + key + R"(c":"cd","n":[12,34,56]})";
  for (auto _ : state) benchmark::DoNotOptimize(zelph::derive_answer_template(answer, result, R"({"q":"ab cd"})"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(answer.size()));
}
BENCHMARK(BM_DeriveLongAnswer)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

// One learned turn of about 96 KB, as a client may send it to the learning
// endpoint: a tool result whose 48 KB key holds a value repeated in every
// word of a 16,000-word answer (range 0), or a result with thousands of
// leaves under that key (range 1). Deriving its template costs a small
// multiple of the turn, whether a template comes out or not.
void BM_LearnLargeTurn(benchmark::State& state) {
  boost::asio::io_context ioc;
  auto config = zelph::parse_config(
      "providers:\n  p: {kind: openai}\n"
      "models:\n  - {name: f, provider: p, model: m1, tier: fast, context_window: 100000}\n"
      "routing:\n  learned_routes: {enabled: true, min_observations: 1, max_routes: 10}\n");
  if (!config.ok()) {
    state.SkipWithError("config");
    return;
  }
  auto router = zelph::Router::offline(std::move(config).value(), ioc.get_executor());
  if (!router.ok()) {
    state.SkipWithError("router");
    return;
  }
  const std::string key(48 << 10, 'k');
  zelph::ObservedTurn turn;
  turn.question = "What is the weather in Paris?";
  turn.tool = "weather";
  turn.arguments = R"({"city":"Paris"})";
  std::string answer;
  if (state.range(0) == 0) {
    for (int i = 0; i < 16000; ++i) answer += "ab ";
    turn.tool_result = R"({")" + key + R"(":"ab"})";
  } else {
    std::string result = R"({")" + key + R"(":{)";
    for (int i = 0; i < 4000; ++i) {
      result += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"w" + std::to_string(i) + "\"";
      answer += "w" + std::to_string(i % 4000) + " x" + std::to_string(i) + " ";
    }
    while (answer.size() < (48u << 10)) answer += "Paris ";
    turn.tool_result = result + "}}";
  }
  turn.answer = answer;
  for (auto _ : state) benchmark::DoNotOptimize(zelph::learn_from_observed_turn(*router.value(), turn));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer.size() + turn.tool_result->size()));
}
BENCHMARK(BM_LearnLargeTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A learned template repeating "{{city}} " 100,000 times over a 10 KB city:
// rendering stops at the limit of a chat answer instead of writing a
// gigabyte.
void BM_RenderRepeatedPlaceholder(benchmark::State& state) {
  std::string tmpl;
  for (int i = 0; i < 100000; ++i) tmpl += "{{city}} ";
  const boost::json::value value = boost::json::object{{"city", std::string(10 << 10, 'x')}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelph::render_template_within(tmpl, value, "", {}, 50, zelph::kMaxRenderedAnswer));
  }
}
BENCHMARK(BM_RenderRepeatedPlaceholder)->Unit(benchmark::kMillisecond);

// One row of 40,000 keys under the table filter.
void BM_TableOfAWideRow(benchmark::State& state) {
  boost::json::object row;
  for (int i = 0; i < state.range(0); ++i) row["column_" + std::to_string(i)] = i;
  boost::json::object data;
  data["rows"] = boost::json::array{row};
  const boost::json::value value(std::move(data));
  for (auto _ : state) benchmark::DoNotOptimize(zelph::render_template("{{rows|table}}", value, "", {}, 50));
}
BENCHMARK(BM_TableOfAWideRow)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace
