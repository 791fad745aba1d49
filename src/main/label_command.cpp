/*
 * Labels the questions of a JSONL file for one task. run_label reads the records in order: one
 * that already carries a label is taken over at once, one without is handed to a teacher work item
 * that runs concurrently under a permit. When the file is read, the items are joined and their
 * labels counted. With `args.out` the labels are collected as rows and written to that file;
 * without it they are recorded through the router as they arise. A failure stops the items still
 * running before the command returns.
 */
#include "main/label_command.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "main/eval_command.hpp"
#include "main/jsonl_lines.hpp"
#include "main/offline_tasks.hpp"
#include "main/teacher_label.hpp"
#include "router/router.hpp"
#include "store/store_async.hpp"
#include "util/async.hpp"
#include "util/json_write.hpp"
#include "util/os_error.hpp"

namespace zelph {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// What one teacher work item gave.
struct TeacherItem {
  std::string question;
  std::optional<std::string> label;  // none: no valid decision
  std::optional<Error> record_error;  // the label could not be recorded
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
    if (shown_) offline_put(err_, "\n");
    shown_ = false;
  }

 private:
  // Writes under the lock, so that items ending on other threads cannot mix their lines or show an
  // older count after a newer one. Three items started and one ended gives "1 of 3"; the carriage
  // return makes the next update overwrite it.
  void update(uint64_t started, uint64_t done) {
    if (!on_) return;
    std::lock_guard lock(mu_);
    started_ += started;
    done_ += done;
    offline_put(err_, fmt::format("\rteacher labels: {} of {}", done_, started_));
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
  // Must not be null: the destructor uses it unchecked, also when an exception leaves the work
  // item.
  std::shared_ptr<LabelProgress> progress;
  ~FinishedOnExit() { progress->finished(); }
};

// Takes its arguments by value because the coroutine outlives the loop round that spawned it; a
// reference to that round's record would dangle.
asio::awaitable<TeacherItem> teacher_work_item(std::shared_ptr<Router> router, std::string task,
                                               std::string teacher, std::string question,
                                               std::optional<std::string> cache_key, WorkPermit permit, bool record,
                                               std::shared_ptr<LabelProgress> progress) {
  FinishedOnExit finished{std::move(progress)};
  // As a local the permit lasts no longer than the body; left in the parameter it would live until
  // the coroutine frame is destroyed.
  WorkPermit held = std::move(permit);
  // The item gets its own copy of the question, since recording moves the parameter away and the
  // output row still needs the text.
  TeacherItem item{question, std::nullopt, std::nullopt};
  Result<std::optional<std::string>> labelled = co_await label_with_teacher(*router, task, teacher, question);
  // A teacher error and an answer without a decision end alike: the label stays empty and
  // run_label counts the item under "no valid decision".
  if (labelled.ok() && labelled.value()) {
    item.label = *labelled.value();
    if (record) {
      Result<void> recorded =
          co_await record_teacher_label(router, task, std::move(question), std::move(cache_key), *item.label);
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

Error record_failure(const Error& reason) { return reason.context("could not record label"); }

}  // namespace

// Only the command's own task is checked here; "tool" is refused although run_label accepts it as
// the task of a record.
Result<void> check_label_task(std::string_view task) {
  if (task != "plan" && task != "skill") return Error("--task must be plan or skill");
  return {};
}

// The first source that exists wins: the argument, then the planner's model, then the first
// configured model. Without any of them the name is empty.
std::string teacher_model_name(const Config& config, const cli::Label& args) {
  if (args.teacher_model) return *args.teacher_model;
  if (config.planner) return config.planner->model;
  if (!config.models.empty()) return config.models.front().name;
  return {};
}

asio::awaitable<Result<void>> run_label(std::shared_ptr<Router> router, cli::Label args, OfflineOutput output) {
  // The task and the file are checked before any item starts, so these two failures can return
  // directly, with nothing to stop.
  if (Result<void> task = check_label_task(args.task); !task.ok()) co_return task;
  const std::string teacher = teacher_model_name(router->config, args);
  Result<JsonlLines> opened = JsonlLines::open(args.file);
  if (!opened.ok()) co_return std::move(opened).error();
  JsonlLines lines = std::move(opened).value();

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  WorkPermits permits(ex, offline_permits(args.concurrency));
  auto progress = std::make_shared<LabelProgress>(output);
  const bool record = !args.out;
  uint64_t given = 0;
  std::vector<std::string> rows;
  std::vector<WorkHandle<TeacherItem>> items;
  // Set where the loop breaks instead of returning there, so that both kinds of failure pass
  // through the one place that stops the started items.
  std::optional<Error> failed;

  while (true) {
    Result<std::optional<JsonlRecord>> next = lines.next_value();
    if (!next.ok()) {
      failed = std::move(next).error();
      break;
    }
    // An empty value without an error is the end of the file.
    if (!next.value()) break;
    const json::object* obj = next.value()->value.if_object();
    // Records that are not objects, or have no string as question, are passed over and appear in
    // no count.
    if (obj == nullptr) continue;
    const json::value* question = obj->if_contains("question");
    if (question == nullptr || !question->is_string()) continue;
    std::string text(question->get_string().data(), question->get_string().size());

    // A label that is not a string counts as missing, so such a record goes to the teacher.
    if (const json::value* label = obj->if_contains("label"); label != nullptr && label->is_string()) {
      const json::value* task_value = obj->if_contains("task");
      const std::string task =
          task_value != nullptr && task_value->is_string() ? std::string(task_value->get_string()) : "plan";
      // A record without a task counts as "plan". So `--task plan` takes records marked "plan",
      // "tool" or nothing, while `--task skill` takes only those marked "skill". The row or record
      // keeps its own task, "tool" included.
      if (task != args.task && !(args.task == "plan" && task == "tool")) continue;
      const std::string label_text(label->get_string().data(), label->get_string().size());
      if (args.out) {
        rows.push_back(label_output_row(text, label_text, task));
      } else if (router->trace_store) {
        // Captures copies: blocking work can outlast a cancelled coroutine, whose locals would
        // then be gone.
        auto write = [router, text, task, label_text] {
          RouteRequest request;
          request.messages.push_back(ChatMessage::user(text));
          return router->record_label_waiting(request, task, label_text);
        };
        Result<void> recorded = co_await run_blocking(write);
        if (!recorded.ok()) {
          failed = record_failure(recorded.error());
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
    // Waits while all permits are out, which holds back the reading too and so bounds the items
    // running at once.
    WorkPermit permit = co_await permits.acquire();
    // Counted before the spawn; otherwise a quick item could be shown as done before it was
    // started.
    progress->started();
    items.push_back(spawn_work(ex, teacher_work_item(router, args.task, teacher, std::move(text), std::move(cache_key),
                                                     std::move(permit), record, progress)));
  }

  if (failed) {
    // Work items already started end before the command does.
    co_await stop_work(items);
    progress->close();
    co_return *failed;
  }

  std::map<std::string, uint64_t> counts;
  uint64_t teacher_labels = 0;
  uint64_t no_decision = 0;
  // Joins in file order, whatever order the items end in, so the teacher's rows follow the file
  // and come after all given ones.
  for (size_t i = 0; i < items.size(); ++i) {
    std::optional<TeacherItem> item = co_await items[i].join();
    // An item that ended without a result is counted like one without a decision.
    if (!item || !item->label) {
      ++no_decision;
      continue;
    }
    if (item->record_error) {
      // Item `i` is already joined, so stopping begins with the next one. Labels recorded by
      // earlier items are not taken back.
      co_await stop_work(items, i + 1);
      progress->close();
      co_return record_failure(*item->record_error);
    }
    ++counts[*item->label];
    ++teacher_labels;
    if (args.out) rows.push_back(label_output_row(item->question, *item->label, args.task));
  }
  progress->close();

  if (args.out) {
    std::string text;
    for (const std::string& row : rows) {
      text += row;
      text += '\n';
    }
    // Without rows the file still gets one newline, so it is not empty.
    if (rows.empty()) text = "\n";
    auto write = [path = *args.out, text = std::move(text)] { return write_file_bytes(path, text); };
    Result<void> written = co_await run_blocking(write);
    if (!written.ok()) co_return std::move(written).error();
    offline_put(output.out, fmt::format("wrote {} labelled questions to {} ({} given, none recorded for training)\n",
                                        rows.size(), *args.out, given));
  }

  if (router->trace_store) co_await flush_async(*router->trace_store);

  // The map is sorted by label, so the same counts give the same text on each run.
  std::string map = "{";
  bool first = true;
  for (const auto& [label, count] : counts) {
    if (!first) map += ", ";
    first = false;
    map += quoted_literal(label) + ": " + std::to_string(count);
  }
  map += "}";
  offline_put(output.out, fmt::format("recorded {} given labels; teacher labelled {} ({}); {} gave no valid decision\n",
                                      given, teacher_labels, map, no_decision));
  offline_put(output.out, "next: zelphgw mine --apply   (trains the decision model from these labels)\n");
  co_return Result<void>{};
}

}  // namespace zelph
