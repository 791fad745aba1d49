#include "store/store_async.hpp"
#include "util/gateway_files.hpp"
#include "store/store_reader.hpp"
#include "store/trace_store.hpp"
#include "store/store_test_support.hpp"
#include "support/fault_vfs.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace zelph::test {
namespace {

using StoreWriterTest = StoreTest;

TEST(StoreQueueCapacity, RaisedToSixtyFourAndCapped) {
  struct Case {
    uint64_t queue;
    size_t capacity;
  };
  for (auto c : std::vector<Case>{{0, 64},
                                  {1, 64},
                                  {64, 64},
                                  {65, 65},
                                  {50000, 50000},
                                  {1'048'576, 1'048'576},
                                  {1'048'577, 1'048'576},
                                  {UINT64_MAX, 1'048'576}}) {
    EXPECT_EQ(store_queue_capacity(c.queue), c.capacity) << c.queue;
  }
}

TEST_F(StoreWriterTest, OpenedStoreUsesTheCapacity) {
  for (auto [queue, capacity] : std::vector<std::pair<uint64_t, size_t>>{{0, 64}, {1, 64}, {64, 64}, {65, 65}}) {
    auto o = options("q" + std::to_string(queue) + ".db");
    o.queue = queue;
    EXPECT_EQ(open(std::move(o)).capacity(), capacity) << queue;
  }
}

TEST_F(StoreWriterTest, NewFileGetsSchemaWalAndMissingDirectories) {
  auto o = options("a/b/traces.db");
  open(std::move(o));
  close_all();
  const std::string db = "a/b/traces.db";
  EXPECT_EQ(column("PRAGMA journal_mode", db), std::vector<std::string>{"wal"});
  EXPECT_EQ(column("SELECT name FROM sqlite_master ORDER BY rowid", db),
            (std::vector<std::string>{"traces", "sqlite_autoindex_traces_1", "traces_ts", "traces_shape",
                                      "traces_call", "traces_result_for", "heal_log", "kv",
                                      "sqlite_autoindex_kv_1"}));
  EXPECT_EQ(column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM pragma_table_info('traces')", db),
            (std::vector<std::string>{
                "id TEXT 0 1",           "ts_ms INTEGER 1 0",     "surface TEXT 0 0",       "scope INTEGER 0 0",
                "user_hash TEXT 0 0",    "question TEXT 0 0",     "shape TEXT 0 0",         "served_by TEXT 0 0",
                "intent TEXT 0 0",       "tier TEXT 0 0",         "phase TEXT 0 0",         "tool TEXT 0 0",
                "tool_args TEXT 0 0",    "call_id TEXT 0 0",      "result_for TEXT 0 0",    "result_error INTEGER 0 0",
                "outcome TEXT 0 0",      "latency_ms INTEGER 0 0", "input_tokens INTEGER 0 0",
                "output_tokens INTEGER 0 0", "cost_usd REAL 0 0", "confidence REAL 0 0",    "error TEXT 0 0"}));
  EXPECT_EQ(column("SELECT name || ' ' || type FROM pragma_table_info('heal_log')", db),
            (std::vector<std::string>{"ts_ms INTEGER", "kind TEXT", "subject TEXT", "detail TEXT"}));
  EXPECT_EQ(column("SELECT name || ' ' || type || ' ' || pk FROM pragma_table_info('kv')", db),
            (std::vector<std::string>{"k TEXT 1", "v BLOB 0", "updated_ms INTEGER 0"}));
}

// The store is kept only in a folder no other user may change: in a folder
// every user may write (1777, as /tmp) or one the group of another user may
// write, it is refused before anything is opened or made there, naming the
// folder, its owner and mode. A folder of the gateway's own under a sticky
// folder is used, and the folders the store needs are made 0700 (its own)
// and 0755 (above) under any umask.
TEST_F(StoreWriterTest, TheStoreIsKeptOnlyInAFolderNoOtherUserMayChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  namespace fs = std::filesystem;
  const std::string shared = path("shared");
  struct Case {
    const char* name;
    mode_t mode;
    gid_t group;
    std::string refused;
  } cases[] = {
      {"a folder every user may write", 01777, 0, "(owner " + uid_text(0) + ", mode 1777) every user may write it"},
      {"a folder another group may write", 0775, 65534,
       "(owner " + uid_text(0) + ", mode 0775) group 65534, which this gateway does not hold, may write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(::chown(shared.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.mode), 0);
    TraceStoreOptions o;
    o.path = shared + "/traces.db";
    auto r = TraceStore::open(std::move(o));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("the folder " + shared + " " + c.refused), std::string::npos)
        << r.error().message();
    EXPECT_NE(r.error().message().find("; the trace store is not opened"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(shared));
  }
  fs::remove_all(shared);
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const mode_t umask_before = ::umask(0);
  TraceStoreOptions own;
  own.path = shared + "/zelph/data/traces.db";
  auto opened = TraceStore::open(std::move(own));
  ::umask(umask_before);
  ASSERT_TRUE(opened.ok()) << opened.error().chain_text();
  struct stat st {};
  ASSERT_EQ(::stat((shared + "/zelph").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((shared + "/zelph/data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Nothing but a regular file at the store's name or at the names SQLite
// opens beside it: a FIFO there (which SQLite's hot-journal check would
// wait on for ever), a folder or a socket is refused at once, by the
// writer and by every reader, and left as it was.
TEST_F(StoreWriterTest, AFifoOrFolderAtAStoreNameIsRefusedWithoutWaiting) {
  namespace fs = std::filesystem;
  {
    TraceStore& s = open(options());
    s.put_kv("k", "v");
    ASSERT_TRUE(s.flush());
    close_all();
  }
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    const std::string at = path() + suffix;
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    auto r = TraceStore::open(options());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), at + " is a FIFO, not a regular file; the trace store is not opened");
    auto read = open_store_readonly(path());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message(), r.error().message());
    EXPECT_FALSE(kv_get(path(), "k"));
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    fs::remove(at);
  }
  EXPECT_EQ(kv_get(path(), "k"), std::optional<std::string>("v"));
  fs::create_directories(path("folder.db"));
  auto r = TraceStore::open(options("folder.db"));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("folder.db is a directory, not a regular file"), std::string::npos);
}

// A reader after start opens the store by name again: it is examined again,
// so that a folder opened to others since, or a link of another user's put
// above it, keeps every read from it.
TEST_F(StoreWriterTest, ReadersAfterStartExamineTheStoreAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to another user";
  const std::string folder = path("data");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  auto o = options("data/traces.db");
  TraceStore& s = open(std::move(o));
  s.put_kv("learned_routes", "ours");
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(kv_get(folder + "/traces.db", "learned_routes"), std::optional<std::string>("ours"));
  ASSERT_EQ(::chown(folder.c_str(), 0, 65534), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  EXPECT_FALSE(kv_get(folder + "/traces.db", "learned_routes"));
  auto read = open_store_readonly(folder + "/traces.db");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().message().find("the folder " + folder + " (owner " + uid_text(0) + ", mode 0775)"), std::string::npos)
      << read.error().message();
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
  EXPECT_EQ(kv_get(folder + "/traces.db", "learned_routes"), std::optional<std::string>("ours"));
}

// The store holds every client's questions: its file and the side files
// SQLite makes beside it are 0600 whatever the umask. A store of the
// gateway's own open to others is made 0600 when opened, with a warning
// naming the file and its mode, or, when tightening is off (`check`), only
// reported and left as it is.
TEST_F(StoreWriterTest, FilesArePrivateWhateverTheUmask) {
  const mode_t umask_before = ::umask(022);
  auto mode_of = [](const std::string& at) {
    struct stat st {};
    return ::stat(at.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
  };
  {
    TraceStore& s = open(options());
    s.record(sample_row("r1", 1));
    ASSERT_TRUE(s.flush());
    for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_EQ(mode_of(path() + suffix), 0600u) << suffix;
    close_all();
  }
  const std::string loose = path("loose.db");
  {
    auto made = SqliteConnection::open(loose, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(made.ok());
  }
  ASSERT_EQ(mode_of(loose), 0644u);
  for (const bool tighten : {false, true}) {
    SCOPED_TRACE(tighten ? "tightened" : "left");
    log::ScopedCapture cap("zelphgw::store=warn");
    auto o = options("loose.db");
    o.tighten_modes = tighten;
    open(std::move(o));
    close_all();
    EXPECT_EQ(mode_of(loose), tighten ? 0600u : 0644u);
    std::string warned;
    for (const auto& rec : cap.sink().records()) {
      for (const auto& f : rec.fields) warned += f.value_text() + "\n";
    }
    EXPECT_NE(warned.find(loose + (tighten ? " had mode 0644, open to other users; made 0600"
                                           : " has mode 0644, open to other users; it should be 0600 (left as it is)")),
              std::string::npos)
        << warned;
  }

  // Through a link (kept where no other user may write): the file made and
  // tightened is the link's target, and the side files are beside it.
  std::filesystem::create_directory(path("real"));
  ASSERT_EQ(::symlink("real/linked.db", path("linked.db").c_str()), 0);
  {
    TraceStore& s = open(options("linked.db"));
    s.record(sample_row("r2", 2));
    ASSERT_TRUE(s.flush());
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode_of(path("real/linked.db") + suffix), 0600u) << suffix;
    }
    close_all();
  }
  ASSERT_EQ(::chmod(path("real/linked.db").c_str(), 0644), 0);
  open(options("linked.db"));
  close_all();
  EXPECT_EQ(mode_of(path("real/linked.db")), 0600u);
  ::umask(umask_before);
}

TEST_F(StoreWriterTest, WritesEveryKindAndReopeningKeepsData) {
  ManualClock clock(1'700'000'000'123);
  auto o = options();
  o.clock = &clock;
  {
    auto& s = open(o);
    TraceRow big = sample_row("r1", 10);
    big.scope = (uint64_t{1} << 63) + 5;
    big.result_error = true;
    s.record(big);
    TraceRow replaced = sample_row("r2", 11);
    s.record(replaced);
    replaced.outcome = "error";
    s.record(replaced);  // same id: the later row wins
    TraceRow no_flag = sample_row("r3", 12);
    no_flag.result_error = false;
    s.record(no_flag);
    s.heal("quarantine", "shape:x", "served calls returned error results");
    s.heal("quarantine", "shape:x", "served calls returned error results");
    s.put_kv("tuning", "{\"a\":1}");
    clock.set_wall_ms(1'700'000'000'999);
    s.put_kv("tuning", std::string("{\"a\":2}\0x", 9));
    s.flush();
  }
  close_all();
  EXPECT_EQ(column("SELECT id || ' ' || scope || ' ' || ifnull(result_error, 'NULL') || ' ' || outcome "
                   "FROM traces ORDER BY id"),
            (std::vector<std::string>{"r1 -9223372036854775803 1 ok", "r2 0 NULL error", "r3 0 0 ok"}));
  EXPECT_EQ(column("SELECT ts_ms || ' ' || kind || ' ' || subject FROM heal_log"),
            (std::vector<std::string>{"1700000000123 quarantine shape:x", "1700000000123 quarantine shape:x"}));
  EXPECT_EQ(column("SELECT typeof(v) || ' ' || updated_ms FROM kv"),
            std::vector<std::string>{"blob 1700000000999"});
  EXPECT_EQ(kv_get(path(), "tuning"), std::string("{\"a\":2}\0x", 9));

  // A second run over the same file keeps what the first one wrote.
  {
    auto& s = open(options());
    s.record(sample_row("r4", 13));
  }
  close_all();
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"4"});
  EXPECT_TRUE(kv_get(path(), "tuning").has_value());
}

TEST_F(StoreWriterTest, FullQueueDropsRecordsSilentlyDropsHealAndMakesPutKvWait) {
  auto o = options();
  o.queue = 0;
  o.start_paused = true;
  auto& s = open(o);
  for (int i = 0; i < 64; ++i) s.record(sample_row("r" + std::to_string(i), i));
  EXPECT_EQ(s.dropped(), 0u);
  s.record(sample_row("over1", 100));
  s.record(sample_row("over2", 101));
  EXPECT_EQ(s.dropped(), 2u);
  s.heal("quarantine", "s", "d");
  EXPECT_EQ(s.dropped(), 2u);

  std::atomic<bool> put_done{false};
  std::thread putter([&] {
    s.put_kv("learned_routes", "[]");
    put_done = true;
  });
  // The writer is paused, so put_kv cannot have found room; give it a moment
  // to misbehave before checking.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(put_done.load());
  s.resume_writer();
  putter.join();
  EXPECT_TRUE(put_done.load());
  s.flush();
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"64"});
  EXPECT_EQ(column("SELECT count(*) FROM heal_log"), std::vector<std::string>{"0"});
  EXPECT_EQ(kv_get(path(), "learned_routes"), std::optional<std::string>("[]"));
  EXPECT_EQ(s.lost(), 0u);
}

TEST_F(StoreWriterTest, WaitingRecordWaitsForRoomAndReportsWhatItCouldNotQueue) {
  auto o = options();
  o.queue = 0;
  o.start_paused = true;
  auto& s = open(o);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(s.record_waiting(sample_row("r" + std::to_string(i), i)).ok());

  // Full and the writer paused: the wait runs out and says so.
  auto timed_out = s.record_waiting(sample_row("late", 100), std::chrono::milliseconds(30));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error().message(), "trace store queue stayed full for 30 ms");

  // Room made while it waits: the row is queued, not dropped.
  std::thread resumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s.resume_writer();
  });
  EXPECT_TRUE(s.record_waiting(sample_row("waited", 101)).ok());
  resumer.join();
  s.flush();
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"65"});
  EXPECT_EQ(s.dropped(), 0u);

  ASSERT_TRUE(s.close());
  auto closed = s.record_waiting(sample_row("after", 102));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "trace store is closed");
}

TEST_F(StoreWriterTest, QueuedMessagesCommitInBatchesOfAThousandInArrivalOrder) {
  std::mutex mu;
  std::vector<StoreBatchReport> reports;
  auto o = options();
  o.queue = 4000;
  o.start_paused = true;
  o.hooks.after_batch = [&](const StoreBatchReport& r) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(r);
  };
  auto& s = open(o);
  // Timestamps run backwards so that rowid order shows arrival order.
  for (int i = 0; i < 2500; ++i) s.record(sample_row(std::to_string(i), 100000 - i));
  close_all();  // resumes, drains and waits for the writer
  ASSERT_EQ(reports.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reports[i].messages, (std::vector<size_t>{1000, 1000, 500}[i]));
    EXPECT_TRUE(reports[i].committed);
    EXPECT_EQ(reports[i].attempts, 1);
  }
  auto ids = column("SELECT id FROM traces ORDER BY rowid");
  ASSERT_EQ(ids.size(), 2500u);
  for (int i = 0; i < 2500; ++i) ASSERT_EQ(ids[i], std::to_string(i));
}

TEST_F(StoreWriterTest, FailingStatementLosesOnlyItsOwnMessage) {
  log::ScopedCapture cap("warn");
  auto o = options();
  o.start_paused = true;
  std::vector<std::pair<size_t, bool>> seen;
  o.hooks.after_message = [&](size_t i, bool ok) { seen.emplace_back(i, ok); };
  auto& s = open(o);
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.surface = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  s.record(sample_row("good1", 1));
  TraceRow bad = sample_row("bad", 2);
  bad.surface = "bad";
  s.record(bad);
  s.record(sample_row("good2", 3));
  s.resume_writer();
  s.flush();
  EXPECT_EQ(column("SELECT id FROM traces ORDER BY rowid"), (std::vector<std::string>{"good1", "good2"}));
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{0, true}, {1, false}, {2, true}}));
  // The lost message is counted and said.
  EXPECT_EQ(s.lost(), 1u);
  auto warnings = cap.sink().find("trace store writes failed");
  ASSERT_EQ(warnings.size(), 1u);
  std::map<std::string, std::string> fields;
  for (const auto& f : warnings[0].fields) fields[f.name] = f.value_text();
  EXPECT_EQ(fields["lost"], "1");
  EXPECT_NE(fields["reason"].find("refused"), std::string::npos) << fields["reason"];
}

// A tally tells the writes that carry it what became of them: committed,
// lost with the first reason, or neither when the queue was thrown away.
TEST_F(StoreWriterTest, ATallyLearnsWhichOfItsWritesWereCommitted) {
  auto o = options();
  o.start_paused = true;
  std::atomic<bool> fail_commit{false};
  o.hooks.fail_control = [&](std::string_view sql) -> std::optional<std::string> {
    if (fail_commit.load() && sql == "COMMIT") return std::string("disk I/O error");
    return std::nullopt;
  };
  auto& s = open(o);
  {
    auto c = raw();
    ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON traces WHEN NEW.surface = 'bad' "
                       "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                    .ok());
  }
  auto tally = std::make_shared<StoreWriteTally>();
  ASSERT_TRUE(s.record_waiting(sample_row("good1", 1), kStoreRecordWait, tally).ok());
  TraceRow bad = sample_row("bad", 2);
  bad.surface = "bad";
  ASSERT_TRUE(s.record_waiting(bad, kStoreRecordWait, tally).ok());
  s.record(sample_row("untallied", 3));
  s.put_kv("k", "v", tally);
  s.resume_writer();
  EXPECT_TRUE(s.flush());
  EXPECT_EQ(tally->committed(), 2u);
  EXPECT_EQ(tally->lost(), 1u);
  ASSERT_TRUE(tally->first_reason());
  EXPECT_NE(tally->first_reason()->find("refused"), std::string::npos) << *tally->first_reason();

  // A batch that cannot commit loses every write it carried.
  auto failed = std::make_shared<StoreWriteTally>();
  fail_commit = true;
  ASSERT_TRUE(s.record_waiting(sample_row("good2", 4), kStoreRecordWait, failed).ok());
  s.put_kv("k2", "v", failed);
  EXPECT_TRUE(s.flush());
  fail_commit = false;
  EXPECT_EQ(failed->committed(), 0u);
  EXPECT_EQ(failed->lost(), 2u);
  EXPECT_EQ(store_write_failure(s, *failed, true).message(), "disk I/O error");

  // Closed: nothing is taken, and the tally hears nothing.
  s.close();
  auto after = std::make_shared<StoreWriteTally>();
  s.put_kv("k3", "v", after);
  EXPECT_TRUE(s.flush());
  EXPECT_EQ(after->committed() + after->lost(), 0u);
  EXPECT_EQ(store_write_failure(s, *after, true).message(), "trace store is closed");
  EXPECT_EQ(store_write_failure(s, *after, false).message(), "trace store did not write its queue within 10000 ms");
}

TEST_F(StoreWriterTest, FailedBeginOrCommitIsRetriedOnceThenLoggedAndCounted) {
  struct Case {
    std::string statement;  // "BEGIN DEFERRED" or "COMMIT"
    int failures;           // how many times it fails before working again
    bool committed;
  };
  for (const auto& c : std::vector<Case>{{"COMMIT", 1, true}, {"COMMIT", 2, false}, {"BEGIN DEFERRED", 1, true},
                                         {"BEGIN DEFERRED", 2, false}}) {
    SCOPED_TRACE(c.statement + " fails " + std::to_string(c.failures));
    log::ScopedCapture cap("warn");
    std::mutex mu;
    std::vector<StoreBatchReport> reports;
    auto o = options(std::to_string(c.failures) + c.statement.substr(0, 1) + ".db");
    o.start_paused = true;
    auto remaining = std::make_shared<std::atomic<int>>(c.failures);
    o.hooks.fail_control = [&c, remaining](std::string_view sql) -> std::optional<std::string> {
      if (sql == c.statement && remaining->fetch_sub(1) > 0) return "disk I/O error";
      return std::nullopt;
    };
    o.hooks.after_batch = [&](const StoreBatchReport& r) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(r);
    };
    auto& s = open(o);
    s.record(sample_row("a", 1));
    s.heal("quarantine", "s", "d");
    s.put_kv("k", "v");
    std::thread flusher([&] { s.flush(); });
    // Let the flush join the batch of the three writes.
    while (s.queued() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.resume_writer();
    flusher.join();  // answered whatever became of the batch
    {
      std::lock_guard<std::mutex> lock(mu);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports[0].messages, 4u);
      EXPECT_EQ(reports[0].attempts, 2);
      EXPECT_EQ(reports[0].committed, c.committed);
    }
    auto warnings = cap.sink().find("trace store batch lost");
    if (c.committed) {
      EXPECT_EQ(s.lost(), 0u);
      EXPECT_TRUE(warnings.empty());
      EXPECT_EQ(column("SELECT count(*) FROM traces", o.path.substr(dir_.size() + 1)), std::vector<std::string>{"1"});
      EXPECT_EQ(kv_get(o.path, "k"), std::optional<std::string>("v"));
    } else {
      EXPECT_EQ(s.lost(), 3u);
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].target, "zelphgw::store");
      std::map<std::string, std::string> fields;
      for (const auto& f : warnings[0].fields) fields[f.name] = f.value_text();
      EXPECT_EQ(fields["lost"], "3");
      EXPECT_NE(fields["reason"].find("disk I/O error"), std::string::npos);
      EXPECT_EQ(column("SELECT count(*) FROM traces", o.path.substr(dir_.size() + 1)), std::vector<std::string>{"0"});
      EXPECT_FALSE(kv_get(o.path, "k").has_value());
      // The writer goes on with later batches.
      s.record(sample_row("later", 2));
      s.flush();
      EXPECT_EQ(column("SELECT id FROM traces", o.path.substr(dir_.size() + 1)), std::vector<std::string>{"later"});
    }
    close_all();
  }
}

TEST_F(StoreWriterTest, StatementThatMeetsAHeldWriteLockFailsAlone) {
  auto o = options();
  o.busy_timeout_ms = 100;
  o.start_paused = true;
  auto holder = std::make_shared<SqliteConnection>();
  std::vector<std::pair<size_t, bool>> seen;
  o.hooks.after_message = [&seen, holder](size_t i, bool ok) {
    seen.emplace_back(i, ok);
    // The other writer lets go once the first statement has given up.
    if (i == 0) (void)holder->exec("ROLLBACK");
  };
  auto& s = open(o);
  *holder = raw();
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE").ok());
  s.record(sample_row("blocked", 1));
  s.record(sample_row("after", 2));
  s.resume_writer();
  s.flush();
  EXPECT_EQ(seen, (std::vector<std::pair<size_t, bool>>{{0, false}, {1, true}}));
  EXPECT_EQ(column("SELECT id FROM traces"), std::vector<std::string>{"after"});
  EXPECT_EQ(s.lost(), 1u);
}

// A full disk: what was committed before stays whole and readable, every
// write that meets the full disk is counted and said (one line, not one per
// batch), waiters are still answered, and writing resumes once there is room.
TEST_F(StoreWriterTest, FullDiskLosesWritesLoudlyKeepsCommittedDataAndRecovers) {
  install_fault_vfs();
  log::ScopedCapture cap("warn");
  auto o = options();
  o.path = fault_vfs_uri(path());
  auto& s = open(o);
  for (int i = 0; i < 100; ++i) s.record(sample_row("before" + std::to_string(i), i));
  s.put_kv("learned_routes", "[1]");
  s.flush();
  ASSERT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"100"});

  set_disk_full(true);
  const uint64_t refused_before = refused_writes();
  s.pause_writer();
  for (int i = 0; i < 50; ++i) s.record(sample_row("full" + std::to_string(i), 1000 + i));
  s.heal("quarantine", "shape:x", "served calls returned error results");
  s.put_kv("learned_routes", "[2]");
  s.resume_writer();
  s.flush();  // answered although nothing could be written
  // Later batches meet the full disk too; their losses wait for the next line.
  s.record(sample_row("full-later", 2000));
  s.flush();
  set_disk_full(false);
  EXPECT_GT(refused_writes(), refused_before);
  EXPECT_EQ(s.lost(), 53u);
  auto warnings = cap.sink().find("trace store batch lost");
  ASSERT_EQ(warnings.size(), 1u);
  std::map<std::string, std::string> fields;
  for (const auto& f : warnings[0].fields) fields[f.name] = f.value_text();
  EXPECT_EQ(fields["lost"], "52");
  EXPECT_NE(fields["reason"].find("database or disk is full"), std::string::npos) << fields["reason"];

  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(column("SELECT count(*) FROM traces WHERE id GLOB 'before*'"), std::vector<std::string>{"100"});
  EXPECT_EQ(column("SELECT count(*) FROM traces WHERE id GLOB 'full*'"), std::vector<std::string>{"0"});
  EXPECT_EQ(kv_get(path(), "learned_routes"), std::optional<std::string>("[1]"));

  // Room again: the same writer goes on.
  s.record(sample_row("after", 3000));
  s.put_kv("learned_routes", "[3]");
  s.flush();
  EXPECT_EQ(column("SELECT count(*) FROM traces WHERE id = 'after'"), std::vector<std::string>{"1"});
  EXPECT_EQ(kv_get(path(), "learned_routes"), std::optional<std::string>("[3]"));
  EXPECT_EQ(s.lost(), 53u);

  // The loss still waiting for its line is said when the writer ends: every
  // lost write is in some line.
  s.close();
  uint64_t said = 0;
  for (const auto& w : cap.sink().find("trace store batch lost")) {
    for (const auto& f : w.fields) {
      if (f.name == "lost") said += std::stoull(f.value_text());
    }
  }
  EXPECT_EQ(said, 53u);
}

// A write that fails inside the batch, before COMMIT (SQLite writes pages
// out early when a batch outgrows its cache), makes SQLite roll the whole
// transaction back. The batch is then tried again as a whole: no part of it
// is written twice and none is written outside its transaction.
TEST_F(StoreWriterTest, WriteFailureInsideABatchRetriesTheWholeBatchOnce) {
  install_fault_vfs();
  std::mutex mu;
  std::vector<StoreBatchReport> reports;
  std::vector<std::pair<size_t, bool>> seen;
  auto o = options();
  o.path = fault_vfs_uri(path());
  o.queue = 2000;
  o.start_paused = true;
  o.hooks.after_message = [&](size_t i, bool ok) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(i, ok);
    // The first write to disk after the batch's first statement fails.
    if (seen.size() == 1) fail_next_writes(1);
  };
  o.hooks.after_batch = [&](const StoreBatchReport& r) {
    std::lock_guard<std::mutex> lock(mu);
    reports.push_back(r);
  };
  auto& s = open(o);
  // Ten megabytes: far more than SQLite's page cache, so pages go to disk
  // while the statements run.
  for (int i = 0; i < 500; ++i) {
    TraceRow r = sample_row("r" + std::to_string(i), i);
    r.error = std::string(20000, static_cast<char>('a' + i % 26));
    s.record(std::move(r));
    if (i % 100 == 99) s.heal("quarantine", "shape:" + std::to_string(i), "d");
  }
  s.resume_writer();
  s.flush();
  fail_next_writes(0);
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].writes, 505u);
    EXPECT_EQ(reports[0].attempts, 2);
    EXPECT_TRUE(reports[0].committed);
    EXPECT_EQ(reports[0].failed, 0u);
    // The failure came from a statement before the end of the batch.
    auto failed = std::find_if(seen.begin(), seen.end(), [](const auto& p) { return !p.second; });
    ASSERT_NE(failed, seen.end());
    EXPECT_LT(failed->first, 504u);
  }
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"500"});
  EXPECT_EQ(column("SELECT count(*) FROM heal_log"), std::vector<std::string>{"5"});
  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  EXPECT_EQ(s.lost(), 0u);
}

// A store file the process may only read (a read-only file or mount) opens
// in SQLite for reading without complaint, and every write would then fail.
// Opening refuses it instead, and leaves its data alone.
TEST_F(StoreWriterTest, StoreThatCannotBeWrittenIsRefusedAtOpen) {
  {
    auto& s = open(options());
    s.record(sample_row("kept", 1));
    s.put_kv("tuning", "{}");
    s.flush();
  }
  close_all();
  auto r = TraceStore::open("file:" + path() + "?mode=ro", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "attempt to write a readonly database");
  EXPECT_EQ(column("SELECT id FROM traces"), std::vector<std::string>{"kept"});
  EXPECT_EQ(kv_get(path(), "tuning"), std::optional<std::string>("{}"));
  EXPECT_EQ(column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(StoreWriterTest, FlushOnIdleStoreAndFlushThatTimesOut) {
  std::vector<StoreBatchReport> reports;  // outlives the store, whose writer fills it
  std::mutex mu;
  {
    auto o = options("idle.db");
    o.hooks.after_batch = [&](const StoreBatchReport& r) {
      std::lock_guard<std::mutex> lock(mu);
      reports.push_back(r);
    };
    auto& s = open(o);
    s.flush();  // answered by an empty committed transaction
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].messages, 1u);
    EXPECT_EQ(reports[0].writes, 0u);
    EXPECT_TRUE(reports[0].committed);
  }
  // A short limit only for the flush that can never be answered; the rest
  // is checked after close(), which waits for the writer itself.
  auto o = options();
  o.flush_timeout = std::chrono::milliseconds(30);
  o.start_paused = true;
  auto& s = open(o);
  s.record(sample_row("x", 1));
  s.flush();  // no answer while paused: returns at its time limit
  s.resume_writer();
  EXPECT_TRUE(s.close(kDrainTimeout));
  EXPECT_EQ(column("SELECT id FROM traces"), std::vector<std::string>{"x"});
  close_all();
}

TEST_F(StoreWriterTest, AfterTheWriterIsGoneNothingWaitsOrCounts) {
  auto o = options();
  o.start_paused = true;
  auto& s = open(o);
  s.put_kv("queued", "lost");
  std::thread flusher([&] { s.flush(); });  // waits in the queue
  while (s.queued() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  s.stop_writer_for_testing();
  flusher.join();  // released when its queued request is discarded
  ASSERT_EQ(s.writer_exited().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  for (int i = 0; i < 100; ++i) s.record(sample_row(std::to_string(i), i));
  s.heal("quarantine", "s", "d");
  s.put_kv("k", "v");
  s.flush();
  EXPECT_EQ(s.dropped(), 0u);
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"0"});
  EXPECT_FALSE(kv_get(path(), "queued").has_value());
}

TEST_F(StoreWriterTest, ManyProducersAndDrainOnRelease) {
  auto o = options();
  o.queue = 100000;
  auto& s = open(o);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&s, t] {
      for (int i = 0; i < 500; ++i) {
        s.record(sample_row(std::to_string(t) + "-" + std::to_string(i), i));
        if (i % 100 == 0) s.heal("quarantine", std::to_string(t), "d");
      }
      s.put_kv("producer" + std::to_string(t), "done");
    });
  }
  for (auto& p : producers) p.join();
  close_all();  // the writer commits everything queued before it ends
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"2000"});
  EXPECT_EQ(column("SELECT count(*) FROM heal_log"), std::vector<std::string>{"20"});
  EXPECT_EQ(column("SELECT count(*) FROM kv"), std::vector<std::string>{"4"});
}

TEST_F(StoreWriterTest, CloseWritesTheWholeQueueJoinsTheWriterAndRefusesLaterMessages) {
  auto o = options();
  o.start_paused = true;
  auto& s = open(o);
  for (int i = 0; i < 2500; ++i) s.record(sample_row(std::to_string(i), i));
  s.heal("quarantine", "s", "d");
  s.put_kv("k", "v");
  s.resume_writer();
  EXPECT_TRUE(s.close(kDrainTimeout));
  EXPECT_EQ(s.writer_exited().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"2500"});
  EXPECT_EQ(column("SELECT count(*) FROM heal_log"), std::vector<std::string>{"1"});
  EXPECT_EQ(kv_get(path(), "k"), std::optional<std::string>("v"));

  // Closed: nothing more is taken, nothing waits, nothing is counted.
  s.record(sample_row("late", 1));
  s.heal("quarantine", "late", "d");
  s.put_kv("late", "v");
  s.flush();
  EXPECT_TRUE(s.close());
  EXPECT_EQ(s.dropped(), 0u);
  EXPECT_EQ(column("SELECT count(*) FROM traces WHERE id = 'late'"), std::vector<std::string>{"0"});
  EXPECT_FALSE(kv_get(path(), "late").has_value());
}

TEST_F(StoreWriterTest, ClosePastItsDeadlineDiscardsTheQueueAndStillJoins) {
  auto o = options();
  o.start_paused = true;  // the writer takes nothing, so the deadline passes
  auto& s = open(o);
  for (int i = 0; i < 10; ++i) s.record(sample_row(std::to_string(i), i));
  std::thread flusher([&] { s.flush(); });  // released when its request is discarded
  while (s.queued() < 11) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(s.close(std::chrono::milliseconds(20)));
  flusher.join();
  EXPECT_EQ(s.writer_exited().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(s.close());  // the first answer stays
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{"0"});
}

TEST_F(StoreWriterTest, ProducersRacingCloseLoseNothingTheyQueuedBeforeIt) {
  auto o = options();
  o.queue = 100000;
  auto& s = open(o);
  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&s, &stop, t] {
      for (int i = 0; !stop.load(); ++i) {
        s.record(sample_row(std::to_string(t) + "-" + std::to_string(i), i));
        if (i % 50 == 0) s.put_kv("producer" + std::to_string(t), std::to_string(i));
        if (i == 5000) break;
      }
    });
  }
  // A marker queued before close() must be in the file afterwards, whatever
  // the producers are doing at that moment.
  s.record(sample_row("marker", 0));
  EXPECT_TRUE(s.close(kDrainTimeout));
  stop = true;
  for (auto& p : producers) p.join();
  EXPECT_EQ(column("SELECT count(*) FROM traces WHERE id = 'marker'"), std::vector<std::string>{"1"});
  EXPECT_EQ(s.dropped(), 0u);
}

// Request coroutines, each on its own strand of an io_context run by several
// threads, write and read the store at the same time; the store is closed
// from a coroutine at the end, as a command does.
TEST_F(StoreWriterTest, RequestCoroutinesOnSeveralThreadsWriteReadAndClose) {
  auto o = options();
  o.queue = 100000;
  auto& s = open(o);
  asio::io_context ctx(4);
  constexpr int kRequests = 16;
  constexpr int kRowsEach = 50;
  std::vector<std::future<bool>> done;
  for (int r = 0; r < kRequests; ++r) {
    auto strand = asio::make_strand(ctx);
    done.push_back(asio::co_spawn(
        strand,
        [&s, r, strand, db = path()]() -> asio::awaitable<bool> {
          const std::string key = "request-" + std::to_string(r);
          for (int i = 0; i < kRowsEach; ++i) s.record(sample_row(key + "-" + std::to_string(i), r));
          s.heal("quarantine", key, "d");
          std::string value_in = "value of " + key;
          co_await put_kv_async(s, key, value_in);
          co_await flush_async(s);
          std::optional<std::string> value = co_await kv_get_async(db, key);
          auto rows = co_await read_traces_async(db, r, -1);
          // This request's rows are committed; others may be too.
          co_return strand.running_in_this_thread() && value == value_in && rows.ok() &&
              rows->size() >= static_cast<size_t>(kRowsEach);
        },
        asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
  for (auto& f : done) EXPECT_TRUE(f.get());

  ctx.restart();
  auto closed = asio::co_spawn(asio::make_strand(ctx), close_async(s, kDrainTimeout), asio::use_future);
  ctx.run();
  EXPECT_TRUE(closed.get());
  EXPECT_EQ(column("SELECT count(*) FROM traces"), std::vector<std::string>{std::to_string(kRequests * kRowsEach)});
  EXPECT_EQ(column("SELECT count(*) FROM heal_log"), std::vector<std::string>{std::to_string(kRequests)});
  EXPECT_EQ(column("SELECT count(*) FROM kv"), std::vector<std::string>{std::to_string(kRequests)});
}

// A process that queues rows and ends normally leaves every row in the file,
// whether it closes the store itself or leaves that to the handle.
TEST_F(StoreWriterTest, RowsQueuedWhenTheProcessEndsAreInTheFile) {
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "store_exit").string();
  // "drop" leaves the handle's destructor its default deadline, so it gets
  // fewer rows than even a slow sanitizer build writes in that time.
  for (const auto& [mode, count] : std::vector<std::pair<std::string, std::string>>{{"close", "5000"}, {"drop", "300"}}) {
    const std::string db = path(mode + ".db");
    ProcessResult r = run_process(program, {db, count, mode});
    ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
    EXPECT_EQ(column("SELECT count(*) FROM traces", mode + ".db"), std::vector<std::string>{count}) << mode;
    EXPECT_EQ(kv_get(db, "last"), std::optional<std::string>(count)) << mode;
  }
}

// A writer killed at any moment under load leaves a database that passes the
// integrity check, keeps whole batches only, and opens again for writing.
TEST_F(StoreWriterTest, KillDuringWritesLeavesASoundDatabase) {
  const std::string program = (std::filesystem::path(ZELPHGW_BIN).parent_path() / "store_exit").string();
  std::mt19937 rng(4242);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "killed" + std::to_string(round) + ".db";
    const std::string db = path(name);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(db.c_str()), const_cast<char*>("200000"),
                    const_cast<char*>("close"), nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 150)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!std::filesystem::exists(db)) continue;  // killed before it opened the file
    EXPECT_EQ(column("PRAGMA integrity_check", name), std::vector<std::string>{"ok"});
    // Killed before the schema went in: an empty database, which opening completes.
    if (column("SELECT count(*) FROM sqlite_master WHERE name = 'traces'", name) == std::vector<std::string>{"1"}) {
      // Rows commit in batches of up to a thousand, in arrival order: the rows
      // kept are exactly the first ones.
      EXPECT_EQ(column("SELECT coalesce(max(ts_ms) + 1, 0) FROM traces", name),
                column("SELECT count(*) FROM traces", name));
    }
    auto o = options(name);
    auto& s = open(o);
    s.record(sample_row("after-restart", 1));
    s.flush();
    EXPECT_EQ(column("SELECT count(*) FROM traces WHERE id = 'after-restart'", name), std::vector<std::string>{"1"});
  }
}

TEST_F(StoreWriterTest, OpeningFailsCleanly) {
  write_file(path("plain"), "not a directory");
  write_file(path("garbage.db"), std::string(4096, 'x'));
  for (const auto& name : {std::string("plain/traces.db"), std::string("garbage.db")}) {
    auto r = TraceStore::open(path(name), 50000);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_FALSE(r.error().message().empty());
  }
  EXPECT_EQ(TraceStore::open(path("garbage.db"), 0).error().message(), "file is not a database");
}

TEST_F(StoreWriterTest, UriNamesReachTheSameFileForWriterAndReaders) {
  TraceStoreOptions o;
  o.path = "file:" + dir_ + "/uri dir/t.db?cache=private";
  auto& s = open(o);
  s.put_kv("native:plan", "{}");
  s.record(sample_row("u", 5));
  s.flush();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/uri dir/t.db"));
  EXPECT_EQ(kv_get(o.path, "native:plan"), std::optional<std::string>("{}"));
  auto conn = open_store_readonly(o.path);
  ASSERT_TRUE(conn.ok()) << conn.error().chain_text();
  auto rows = query_traces(*conn, 0, -1);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].id, "u");
}

// A name SQLite would read otherwise than the gateway is refused before
// anything is made: a parameter given twice (SQLite takes the last) and a
// percent-encoded byte anywhere (SQLite decodes it; "%00" ends the path).
// The in-memory forms keep working.
TEST_F(StoreWriterTest, UriNamesSqliteWouldReadOtherwiseAreRefused) {
  struct Case {
    std::string name;
    const char* why;
  } cases[] = {
      {"file:" + dir_ + "/x.db?mode=memory&mode=rwc", "its parameter mode is given more than once"},
      {"file:" + dir_ + "/x.db?mode=memor%79", "its parameter \"mode=memor%79\" holds a percent-encoded byte"},
      {"file:" + dir_ + "/x%00y.db", "its path holds a percent-encoded byte"},
      {"file:" + dir_ + "/uri%20dir/t.db?cache=private", "its path holds a percent-encoded byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceStoreOptions o;
    o.path = c.name;
    auto r = TraceStore::open(std::move(o));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message().find("may be read otherwise by SQLite than by the gateway: " + std::string(c.why)),
              std::string::npos)
        << r.error().message();
    EXPECT_FALSE(examine_store(c.name).ok());
  }
  EXPECT_EQ(std::vector<std::string>(), [this] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    return names;
  }());
  for (const char* memory : {":memory:", "file::memory:", "file:memdb1?mode=memory&cache=shared", "file:/m.db?vfs=memdb"}) {
    SCOPED_TRACE(memory);
    TraceStoreOptions o;
    o.path = memory;
    auto r = TraceStore::open(std::move(o));
    EXPECT_TRUE(r.ok()) << r.error().chain_text();
  }
}

TEST(StoreFilePath, PlainAndUriNames) {
  EXPECT_EQ(store_file_path("data/t.db"), "data/t.db");
  EXPECT_EQ(store_file_path("file:data/t.db?mode=rwc"), "data/t.db");
  EXPECT_EQ(store_file_path("file:///var/a%20b/t.db#x"), "/var/a b/t.db");
  EXPECT_EQ(store_file_path("file://localhost/var/t.db"), "/var/t.db");
  EXPECT_EQ(store_file_path("file:t.db%2"), "t.db%2");
  // A database in memory has no file to make or examine.
  EXPECT_EQ(store_file_path("file:memdb1?mode=memory&cache=shared"), ":memory:");
  EXPECT_EQ(store_file_path("file:/m.db?vfs=memdb"), ":memory:");
  EXPECT_EQ(store_file_path("file:data/t.db?cache=shared&mode=rwc"), "data/t.db");
}

}  // namespace
}  // namespace zelph::test
