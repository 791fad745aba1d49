#include "commands/label_command.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "commands/eval_command.hpp"
#include "commands/jsonl_lines.hpp"
#include "commands/offline_tasks.hpp"
#include "commands/teacher_label.hpp"
#include "config/config.hpp"
#include "router/router.hpp"
#include "store/store_async.hpp"
#include "util/async.hpp"
#include "util/json_debug.hpp"
#include "util/json_write.hpp"
#include "util/log.hpp"
#include "util/gateway_files.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// What one teacher work item gave.
struct TeacherItem {
  std::string question;
  std::optional<std::string> label;  // none: no valid decision
  std::optional<Error> record_error;  // the label could not be queued for the store
};

// "\rteacher labels: {done} of {started}" on a terminal, as work items start
// and end. Shared by the command and its work items.
class LabelProgress {
 public:
  explicit LabelProgress(const OfflineOutput& output) : err_(output.err), on_(output.progress) {}
  void started() { update(1, 0); }
  void finished() { update(0, 1); }
  // Ends the progress line, when one was shown.
  void close() {
    std::lock_guard lock(mu_);
    if (shown_) offline_progress_end();
    shown_ = false;
  }

 private:
  void update(uint64_t started, uint64_t done) {
    if (!on_) return;
    std::lock_guard lock(mu_);
    started_ += started;
    done_ += done;
    offline_progress(err_, fmt::format("\rteacher labels: {} of {}", done_, started_));
    shown_ = true;
  }
  std::FILE* err_;
  const bool on_;
  std::mutex mu_;
  uint64_t started_ = 0;  // guarded by mu_
  uint64_t done_ = 0;     // guarded by mu_
  bool shown_ = false;    // guarded by mu_
};

// Counts a work item as finished when it ends, however it ends.
struct FinishedOnExit {
  std::shared_ptr<LabelProgress> progress;
  ~FinishedOnExit() { progress->finished(); }
};

// Most distinct teacher failures remembered; past them, no more are logged
// (a provider error that names each request would otherwise log them all).
constexpr size_t kTeacherFailuresLogged = 32;

// The teacher's failures: each distinct reason is logged once, so a teacher
// that never answers (an unknown model, a provider that refuses every call)
// says why instead of only counting questions without a decision.
class TeacherFailures {
 public:
  void note(const Error& error) {
    std::string reason = error.chain_text();
    {
      std::lock_guard lock(mu_);
      if (seen_.size() >= kTeacherFailuresLogged || !seen_.insert(reason).second) return;
    }
    log::warn(kTargetCli, "teacher gave no label", {{"reason", reason}});
  }

 private:
  std::mutex mu_;
  std::set<std::string> seen_;  // guarded by mu_
};

// What the command handed to the trace store: every label row carries the
// tally, so the command learns how many were committed.
struct LabelRecording {
  std::shared_ptr<StoreWriteTally> tally = std::make_shared<StoreWriteTally>();
  std::atomic<uint64_t> attempts{0};  // rows handed to the store, queued or not
};

asio::awaitable<TeacherItem> teacher_work_item(std::shared_ptr<Router> router, std::string task,
                                               std::string teacher, std::string question,
                                               std::optional<std::string> cache_key, WorkPermit permit,
                                               std::shared_ptr<LabelRecording> recording,
                                               std::shared_ptr<LabelProgress> progress,
                                               std::shared_ptr<TeacherFailures> failures) {
  FinishedOnExit finished{std::move(progress)};
  WorkPermit held = std::move(permit);
  TeacherItem item{question, std::nullopt, std::nullopt};
  Result<std::optional<std::string>> labelled = co_await label_with_teacher(*router, task, teacher, question);
  if (!labelled.ok()) failures->note(labelled.error());
  if (labelled.ok() && labelled.value()) {
    item.label = *labelled.value();
    if (recording) {
      recording->attempts.fetch_add(1, std::memory_order_relaxed);
      Result<void> recorded = co_await record_teacher_label(router, task, std::move(question), std::move(cache_key),
                                                            *item.label, recording->tally);
      if (!recorded.ok()) item.record_error = std::move(recorded).error();
    }
  }
  co_return item;
}

// One output row: {"question","label","task"}, compact.
std::string label_output_row(std::string_view question, std::string_view label, std::string_view task) {
  json::object row;
  row["question"] = question;
  row["label"] = label;
  row["task"] = task;
  return write_json(row);
}

// Waits until the store has written what the command handed it and fails
// unless every label row was committed: "could not record {n} of {m}
// labels", caused by `queue_error` (a row that could not even be queued)
// or else by the store's reason.
asio::awaitable<Result<void>> check_recorded(Router& router, const LabelRecording& recording,
                                             std::optional<Error> queue_error) {
  const uint64_t attempts = recording.attempts.load(std::memory_order_relaxed);
  if (!router.trace_store) co_return Result<void>{};
  const bool flushed = co_await flush_async(*router.trace_store);
  const uint64_t committed = std::min(recording.tally->committed(), attempts);
  if (committed == attempts && !queue_error) co_return Result<void>{};
  Error reason = queue_error ? std::move(*queue_error)
                             : store_write_failure(*router.trace_store, *recording.tally, flushed);
  co_return std::move(reason).context(fmt::format("could not record {} of {} labels", attempts - committed, attempts));
}

// Why `label` cannot record without --out: the store's own reason when one
// is configured but did not open.
std::optional<Error> no_store_to_record(const Router& router) {
  if (router.trace_store) return std::nullopt;
  if (router.trace_store_error && router.config.store) {
    return router.trace_store_error->context("opening the trace store " + router.config.store->path);
  }
  return Error("no `store` configured: nothing to record labels in");
}

}  // namespace

Result<void> check_label_task(std::string_view task) {
  if (task != "plan" && task != "skill") return Error("--task must be plan or skill");
  return {};
}

std::string teacher_model_name(const Config& config, const cli::Label& args) {
  if (args.teacher_model) return *args.teacher_model;
  if (config.planner) return config.planner->model;
  if (!config.models.empty()) return config.models.front().name;
  return {};
}

asio::awaitable<Result<void>> run_label(std::shared_ptr<Router> router, cli::Label args, OfflineOutput output) {
  if (Result<void> task = check_label_task(args.task); !task.ok()) co_return task;
  const bool record = !args.out;
  if (record) {
    if (std::optional<Error> missing = no_store_to_record(*router)) co_return std::move(*missing);
  }
  const std::string teacher = teacher_model_name(router->config, args);
  Result<JsonlLines> opened = JsonlLines::open(args.file);
  if (!opened.ok()) co_return std::move(opened).error();
  JsonlLines lines = std::move(opened).value();

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  WorkPermits permits(ex, offline_permits(args.concurrency));
  auto progress = std::make_shared<LabelProgress>(output);
  auto failures = std::make_shared<TeacherFailures>();
  std::shared_ptr<LabelRecording> recording = record ? std::make_shared<LabelRecording>() : nullptr;
  uint64_t given = 0;
  std::vector<std::string> rows;
  std::vector<WorkHandle<TeacherItem>> items;
  std::optional<Error> failed;
  std::optional<Error> queue_error;  // a label row the store's queue did not take

  while (true) {
    Result<std::optional<JsonlRecord>> next = lines.next_value();
    if (!next.ok()) {
      failed = std::move(next).error();
      break;
    }
    if (!next.value()) break;
    const json::object* obj = next.value()->value.if_object();
    if (obj == nullptr) continue;
    const json::value* question = obj->if_contains("question");
    if (question == nullptr || !question->is_string()) continue;
    std::string text(question->get_string().data(), question->get_string().size());

    if (const json::value* label = obj->if_contains("label"); label != nullptr && label->is_string()) {
      const json::value* task_value = obj->if_contains("task");
      const std::string task =
          task_value != nullptr && task_value->is_string() ? std::string(task_value->get_string()) : "plan";
      if (task != args.task && !(args.task == "plan" && task == "tool")) continue;
      const std::string label_text(label->get_string().data(), label->get_string().size());
      if (args.out) {
        rows.push_back(label_output_row(text, label_text, task));
      } else {
        recording->attempts.fetch_add(1, std::memory_order_relaxed);
        auto write = [router, text, task, label_text, tally = recording->tally] {
          RouteRequest request;
          request.messages.push_back(ChatMessage::user(text));
          return router->record_label_waiting(request, task, label_text, tally);
        };
        Result<void> recorded = co_await run_blocking(write);
        if (!recorded.ok()) {
          queue_error = std::move(recorded).error();
          break;
        }
      }
      ++given;
      continue;
    }

    std::optional<std::string> cache_key;
    if (const json::value* key = obj->if_contains("cache_key"); key != nullptr && key->is_string()) {
      cache_key = std::string(key->get_string().data(), key->get_string().size());
    }
    WorkPermit permit = co_await permits.acquire();
    progress->started();
    items.push_back(spawn_work(ex, teacher_work_item(router, args.task, teacher, std::move(text), std::move(cache_key),
                                                     std::move(permit), recording, progress, failures)));
  }

  if (failed || queue_error) {
    // Work items already started end before the command does.
    co_await stop_work(items);
    progress->close();
    if (failed) co_return *failed;
    co_return co_await check_recorded(*router, *recording, std::move(queue_error));
  }

  std::map<std::string, uint64_t> counts;
  uint64_t teacher_labels = 0;
  uint64_t no_decision = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    std::optional<TeacherItem> item = co_await items[i].join();
    if (!item || !item->label) {
      ++no_decision;
      continue;
    }
    if (item->record_error) {
      co_await stop_work(items, i + 1);
      progress->close();
      co_return co_await check_recorded(*router, *recording, std::move(item->record_error));
    }
    ++counts[*item->label];
    ++teacher_labels;
    if (args.out) rows.push_back(label_output_row(item->question, *item->label, args.task));
  }
  progress->close();

  std::string report;
  if (args.out) {
    std::string text;
    for (const std::string& row : rows) {
      text += row;
      text += '\n';
    }
    if (rows.empty()) text = "\n";
    auto write = [path = *args.out, text = std::move(text)] {
      return write_output_file(path, text, OutputKind::QuotesTraces);
    };
    Result<void> written = co_await run_blocking(write);
    if (!written.ok()) co_return std::move(written).error();
    report += fmt::format("wrote {} labelled questions to {} ({} given, none recorded for training)\n", rows.size(),
                          shown_value(*args.out), given);
  } else if (Result<void> recorded = co_await check_recorded(*router, *recording, std::nullopt); !recorded.ok()) {
    co_return recorded;
  }

  std::string map = "{";
  bool first = true;
  for (const auto& [label, count] : counts) {
    if (!first) map += ", ";
    first = false;
    map += quoted_literal(label) + ": " + std::to_string(count);
  }
  map += "}";
  report += fmt::format("recorded {} given labels; teacher labelled {} ({}); {} gave no valid decision\n", given,
                        teacher_labels, map, no_decision);
  report += "next: zelphgw mine --apply   (trains the decision model from these labels)\n";
  co_return offline_put(output.out, report);
}

}  // namespace zelph
