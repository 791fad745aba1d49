/*
 * Reads a JSONL file record by record and sends each one of three ways: learned on the spot when
 * it has both "tool" and "arguments", otherwise spawned as a replay when replay is on, otherwise
 * counted as skipped. Replays run concurrently under a permit limit, and their outcomes are
 * gathered only after the file has been read to its end. Persisting and the summary come last, so
 * that they cover the finished replays too.
 */
#include "commands/warm_command.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <array>
#include <vector>

#include "commands/jsonl_lines.hpp"
#include "commands/offline_tasks.hpp"
#include "commands/turn_replay.hpp"
#include "execution/learning.hpp"
#include "execution/route_persist.hpp"
#include "router/router.hpp"
#include "server/learn_endpoint.hpp"
#include "util/async.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/log.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// A name's position here is its case number in the switch of read_turn_line, so an entry that is
// moved or inserted must be changed in both places. The flag true marks a required key.
constexpr std::array<JsonField, 11> kWarmTurnFields = {{
    {"question", true},
    {"tool", true},
    {"arguments", true},
    {"tool_names", false},
    {"tool_result", false},
    {"answer", false},
    {"answer_template", false},
    {"needs_analysis", false},
    {"cache_key", false},
    {"prompt", false},
    {"tags", false},
}};

// Says why a line was skipped, as the learn endpoint does for its turns: the
// first few each, then one line with the count of the others, so that a file
// of millions of lines does not crowd the log.
class SkippedLines {
 public:
  void add(size_t line, std::string_view why) {
    ++count_;
    if (count_ <= kLoggedSkippedTurns) {
      log::info(kTargetRouter, "warm line skipped", {{"line", static_cast<uint64_t>(line)}, {"why", why}});
    }
  }
  uint64_t count() const { return count_; }
  // Has to run after the last add(), since it reports the final total. With a limit of 5 and 8
  // skipped lines, for example, it would log 8 skipped and 3 not logged.
  void finish() const {
    if (count_ > kLoggedSkippedTurns) {
      log::info(kTargetRouter, "warm lines skipped beyond those logged",
                {{"skipped", count_}, {"not_logged", count_ - kLoggedSkippedTurns}});
    }
  }

 private:
  uint64_t count_ = 0;
};

// None when the line's question was routed; why not otherwise.
asio::awaitable<std::optional<std::string>> replay_work_item(json::value line, std::shared_ptr<Router> router,
                                                             WorkPermit permit) {
  // As a local, the permit lives until the body ends, so its slot stays taken through both hops of
  // the replay.
  WorkPermit held = std::move(permit);
  co_return co_await replay_turn(std::move(line), std::move(router));
}

}  // namespace

Result<ObservedTurn> read_turn_line(std::string_view line, size_t line_number) {
  JsonReaderOptions options;
  // The reader sees the text of one line only; this makes its error positions name the line of the
  // file.
  options.first_line = line_number;
  JsonReader reader(line, options);
  ObservedTurn turn;
  const JsonRecordSpec spec{"ObservedTurn", kWarmTurnFields};
  auto read_field = [&](size_t i) -> Result<void> {
    switch (i) {
      case 0: return read_into(reader, turn.question);
      case 1: return read_into(reader, turn.tool);
      case 2: return read_into(reader, turn.arguments);
      case 3: return read_into(reader, turn.tool_names);
      case 4: return read_into(reader, turn.tool_result);
      case 5: return read_into(reader, turn.answer);
      case 6: return read_into(reader, turn.answer_template);
      case 7: return read_into(reader, turn.needs_analysis);
      case 8: return read_into(reader, turn.cache_key);
      case 9: return read_into(reader, turn.prompt);
      // Stands for index 10, "tags", the last entry of kWarmTurnFields.
      default: return read_into(reader, turn.tags);
    }
  };
  ZELPH_TRY(read_record(reader, spec, read_field));
  ZELPH_TRY(reader.finish());
  return turn;
}

asio::awaitable<Result<void>> run_warm(std::shared_ptr<Router> router, cli::Warm args, OfflineOutput output) {
  Result<JsonlLines> opened = JsonlLines::open(args.file);
  if (!opened.ok()) co_return std::move(opened).error();
  JsonlLines lines = std::move(opened).value();

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  WorkPermits permits(ex, offline_permits(args.concurrency));
  // Grows in step with replay_lines: entry i of one belongs to entry i of the other, and the join
  // loop relies on that to name the right line.
  std::vector<WorkHandle<std::optional<std::string>>> replays;
  std::vector<size_t> replay_lines;  // the file line of each replay
  uint64_t ingested = 0, replayed = 0;
  SkippedLines skipped;
  // Holds the error until the loop is left, because replays already spawned must be stopped before
  // the coroutine returns.
  std::optional<Error> failed;
  while (true) {
    Result<std::optional<JsonlRecord>> record = lines.next_value();
    if (!record.ok()) {
      failed = std::move(record).error();
      break;
    }
    // No error and no record means the end of the file.
    if (!record.value()) break;
    const json::object* obj = record.value()->value.if_object();
    // The presence of the two keys decides, not whether the line is a valid turn. A line with both
    // but without "question" is therefore read as a turn, and its missing field ends the command
    // instead of skipping the line.
    if (obj != nullptr && obj->contains("tool") && obj->contains("arguments")) {
      // Read again from the raw text, because the parsed object holds one value per key and can no
      // longer show that a key was given twice.
      Result<ObservedTurn> turn = read_turn_line(record.value()->line, record.value()->line_number);
      if (!turn.ok()) {
        failed = std::move(turn).error().context(lines.context());
        break;
      }
      std::string why;
      if (learn_from_observed_turn(*router, std::move(turn).value(), &why)) {
        ++ingested;
      } else {
        skipped.add(record.value()->line_number, why);
      }
      continue;
    }
    if (!args.replay) {
      skipped.add(record.value()->line_number,
                  "a question line (no \"tool\" or no \"arguments\") is routed only with --replay");
      continue;
    }
    // Acquired before spawning, so reading the file pauses while all permits are taken. With four
    // permits, the fifth question line waits here until a running replay ends, and parsed lines do
    // not pile up as waiting tasks.
    WorkPermit permit = co_await permits.acquire();
    replay_lines.push_back(record.value()->line_number);
    replays.push_back(spawn_work(ex, replay_work_item(std::move(record.value()->value), router, std::move(permit))));
  }

  if (failed) {
    // Replays already started end before the command does.
    co_await stop_work(replays);
    co_return *failed;
  }

  for (size_t i = 0; i < replays.size(); ++i) {
    // The two layers differ in meaning: an empty outer optional is a task that ended with an
    // exception, a filled inner one is the routing error's text, and an empty inner one is
    // success.
    std::optional<std::optional<std::string>> ended = co_await replays[i].join();
    if (!ended) {
      skipped.add(replay_lines[i], "its replay ended with an exception");
    } else if (*ended) {
      skipped.add(replay_lines[i], "routing its question failed: " + **ended);
    } else {
      ++replayed;
    }
  }
  skipped.finish();

  auto persist = [router] { return persist_learned_routes(*router); };
  // Comes after every replay has been joined, so the routes they taught are in the memory before
  // it is saved.
  Result<void> persisted = co_await run_blocking(persist);
  if (!persisted.ok()) co_return std::move(persisted).error();
  if (router->config.routing.learned_routes.enabled) {
    if (std::optional<std::string> why = learned_routes_kept_nowhere(*router)) {
      log::warn(kTargetCli, "nothing keeps the routes learned here: they end with this command", {{"why", *why}});
    }
  }

  // Every record read has landed in exactly one of the first three counts: ten records with six
  // learned, three replayed and one skipped print 6, 3 and 1. The other three numbers come from
  // the route memory itself.
  const LearnStats stats = router->route_memory.stats();
  std::string text = fmt::format("ingested {}, replayed {}, skipped {}; routes now {} (learned {}, served {})\n",
                                 ingested, replayed, skipped.count(), stats.routes, stats.learned, stats.served);
  if (const auto& path = router->config.routing.learned_routes.persist_path) {
    text += fmt::format("saved to {}\n", *path);
  }
  co_return offline_put(output.out, text);
}

}  // namespace zelph
