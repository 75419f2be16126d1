// The owned-process table with a scripted worker in place of the shell worker: admission under
// concurrent starts, the stop and its confirmation, a worker that cannot start, a worker that
// ignores its withdrawn lease (killed, and confirmed ended unless it left something behind), and a
// journal that refuses a record.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools_shell::processes {
namespace {

namespace fs = std::filesystem;

// Drives the process table end to end with small shell scripts as workers and this in-memory
// journal as its store. The fixture writes the scripts, `table` builds a `Processes` around one of
// them, and `start_one` starts a command through it; the tests then stop it and compare the
// answer, the looked-up record, the stored status and the lease folder. Control over a worker runs
// through its lease file: the plain script ends once that file is gone, the others do not. The
// store and the failure counter are shared with the table's work, hence the lock and the atomics.
class MemoryStore final : public ProcessStore {
 public:
  async::Task<Result<std::vector<tools_common::process::ReadOnlyResource>>> skill_resources(std::string) override {
    co_return std::vector<tools_common::process::ReadOnlyResource>();
  }
  async::Task<Result<void>> save(std::string, std::string id, std::string, std::string status, json::Value) override {
    // A refused save returns before the map is touched, so `status_of` keeps giving the last
    // status that was accepted.
    if (refuse.load()) co_return Error::coded("store", "disk full");
    std::lock_guard guard(lock);
    statuses[id] = status;
    co_return ok();
  }
  async::Task<Result<json::Array>> active_records() override { co_return json::Array(); }

  std::string status_of(const std::string& id) {
    std::lock_guard guard(lock);
    // An id that was never saved gets an empty entry here, so the answer is an empty string and
    // not a failure.
    return statuses[id];
  }

  std::atomic<bool> refuse{false};
  std::mutex lock;
  std::map<std::string, std::string> statuses;
};

// A worker that prints "ready" and keeps running while its lease file exists, then exits 125, as
// the shell worker does; with `stubborn` it ignores the lease.
const char* kWorker = R"SH(#!/bin/sh
lease=$(printf '%s' "$2" | sed -n 's/.*"lease_path":"\([^"]*\)".*/\1/p')
echo ready
while [ -e "$lease" ] || [ -n "$STUBBORN" ]; do sleep 0.02; done
exit 125
)SH";

class ProcessTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kovra-table-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base = pattern;
    fs::create_directory(base / "ws");
    fs::create_directory(base / "leases");
    write_script(base / "worker", kWorker);
    // `exec` keeps the process id, so the worker that was launched is the one that loops, and "$@"
    // passes the arguments on unchanged, since the script reads its lease path from the second
    // one.
    write_script(base / "stubborn", std::string("#!/bin/sh\nexport STUBBORN=1\nexec ") + (base / "worker").string() +
                                        " \"$@\"\n");
    // Stubborn too, and what it leaves behind keeps its output open: in a session of its own, or
    // in the worker's group, where the kill of a stuck worker reaches it.
    write_script(base / "leaving", "#!/bin/sh\nsetsid sleep 30 &\necho $! > " + (base / "left.pid").string() +
                                       "\nexec " + (base / "stubborn").string() + " \"$@\"\n");
    // Without `setsid` the sleep stays in the worker's process group, which is the one difference
    // from "leaving".
    write_script(base / "leaving-in-group", "#!/bin/sh\nsleep 30 &\necho $! > " + (base / "left.pid").string() +
                                                "\nexec " + (base / "stubborn").string() + " \"$@\"\n");
    // A file created this way has no execute permission, so launching it as a worker fails.
    std::ofstream(base / "not-executable") << "";
    auto opened = tools_files::Workspace::open_with_directory((base / "ws").string(), false, std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message;
    workspace = std::make_shared<const tools_files::Workspace>(std::move(*opened));
  }
  void TearDown() override {
    std::ifstream left(base / "left.pid");
    // The file exists only after a "leaving" script has run. The test for a positive pid matters
    // because `kill` with 0 would signal the test's own process group.
    if (pid_t pid = 0; left >> pid && pid > 0) ::kill(pid, SIGKILL);
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }

  // The temporary stream is closed at the end of its statement, so the text is complete before the
  // file becomes executable.
  static void write_script(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), 0755);
  }

  // Each call makes a new table, but the store, the lease folder, the runtime and the failure
  // counter are the fixture's, so a test with several tables sees their effects together.
  Processes table(const std::string& worker) {
    Settings settings;
    settings.worker = (base / worker).string();
    settings.lease_folder = (base / "leases").string();
    settings.blocking = runtime.blocking_executor();
    settings.clock = runtime.clock();
    settings.journal_failed = [this] { journal_failures.fetch_add(1); };
    return Processes(store, std::move(settings));
  }

  // Static, so that the lambda without captures in the concurrent test can call it.
  static ShellGrant grant() {
    ShellGrant out;
    out.shell = tools_common::permissions::ShellMode::sandbox;
    out.available = true;
    out.keep_preview = true;
    return out;
  }

  // Blocks until the start has answered. A start that ends as "failed" still comes back as a value
  // with that status; only an error trips the expectation, and the caller then gets a null value.
  json::Value start_one(const Processes& processes, std::string command, std::string run = "run-a") {
    json::Value arguments = json::Object{{"command", std::move(command)}};
    auto out = runtime.block_on(start(processes, std::move(run), grant(), std::move(arguments), workspace));
    EXPECT_TRUE(out) << out.error().message;
    return out ? *out : json::Value();
  }

  async::Runtime runtime;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::atomic<int> journal_failures{0};
  fs::path base;
  std::shared_ptr<const tools_files::Workspace> workspace;
};

TEST_F(ProcessTable, StartAnswersRunningAndAStopIsConfirmed) {
  auto processes = table("worker");
  const json::Value started = start_one(processes, "sleep");
  ASSERT_TRUE(started.is_object());
  EXPECT_EQ(started.at("status"), json::Value("running"));
  EXPECT_EQ(started.at("output"), json::Value("ready\n"));
  const std::string id(started.at("id").as_string());
  EXPECT_TRUE(is_task_unit(started.at("unit").as_string()));

  // The refused stop must leave the process running: the stop by the right run afterwards still
  // finds something to cancel.
  auto wrong_run = runtime.block_on(processes.stop(id, std::string("run-b")));
  ASSERT_FALSE(wrong_run);
  EXPECT_EQ(agent_core::invocation::RejectedBeforeDispatch::from(wrong_run.error())->code, "process_wrong_run");
  auto stopped = runtime.block_on(processes.stop(id, std::string("run-a")));
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(json::to_string(*stopped), R"({"cancelling":true,"id":")" + id + "\"}");
  // Nothing is polled here: once `stop` has returned, the final status, the exit code 125 of the
  // script, the stored record and the removed lease must all be in place.
  auto status = runtime.block_on(owned_process_lookup(processes, "run-a", id, 0));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->at("status"), json::Value("cancelled"));
  EXPECT_EQ(status->at("exit_code"), json::Value(125));
  EXPECT_EQ(store->status_of(id), "cancelled");
  EXPECT_TRUE(fs::is_empty(base / "leases"));
  // Stopping an ended process succeeds at once.
  EXPECT_TRUE(runtime.block_on(processes.stop(id, std::nullopt)));
}

// A wait for a process's end lasts while it runs, and answers its record once the end is stored,
// confirmed or not.
TEST_F(ProcessTable, AnEndIsAwaitedUntilItIsStored) {
  EXPECT_FALSE(runtime.block_on(table("worker").ended("no-such-process")));
  for (const std::string worker : {"worker", "leaving"}) {
    SCOPED_TRACE(worker);
    auto processes = table(worker);
    const std::string id(start_one(processes, "sleep").at("id").as_string());
    // The wait is spawned before the stop, so it is seen pending while the worker runs and then
    // completed by the end itself.
    auto waiting = async::spawn(runtime.executor(), processes.ended(id));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(waiting.finished());
    (void)runtime.block_on(processes.stop(id, std::nullopt));
    auto joined = waiting.join_blocking(std::chrono::seconds(30));
    // Three things in turn: the join came within its 30 seconds, the task ended normally, and it
    // brought a record.
    ASSERT_TRUE(joined && joined->ok() && joined->value());
    const std::string status(joined->value()->at("status").as_string());
    EXPECT_EQ(status, worker == "worker" ? "cancelled" : "cleanup_unconfirmed");
    EXPECT_EQ(store->status_of(id), status);
  }
}

TEST_F(ProcessTable, ConcurrentStartsStayWithinSixteen) {
  // The coroutine takes what it needs as parameters, which are copied into its frame, rather than
  // as captures, which would live in the lambda object.
  auto processes = table("worker");
  auto starting = [](Processes shared,
                     std::shared_ptr<const tools_files::Workspace> workspace) -> async::Task<json::Array> {
    const auto executor = co_await boost::asio::this_coro::executor;
    std::vector<async::JoinHandle<Result<json::Value>>> handles;
    // All 20 starts are spawned before the first is joined, so they compete for the places. Which
    // ones are refused is not fixed, so only the counts are compared: 16 running and 4 refused.
    for (int i = 0; i < 20; ++i) {
      json::Value arguments = json::Object{{"command", "sleep"}};
      handles.push_back(async::spawn(executor, start(shared, "run-a", grant(), std::move(arguments), workspace)));
    }
    json::Array out;
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      out.push_back(joined.ok() && joined.value() ? *joined.value() : json::Value());
    }
    co_return out;
  };
  const json::Array answers = runtime.block_on(starting(processes, workspace));
  int running = 0;
  int refused = 0;
  for (const auto& answer : answers) {
    if (answer.at("status") == json::Value("running")) ++running;
    if (answer.at("status") == json::Value("rejected")) {
      ++refused;
      EXPECT_EQ(answer.at("error"), json::Value("Đã có 16 tiến trình đang chạy. Dừng tiến trình không cần thiết."));
    }
  }
  EXPECT_EQ(running, 16);
  EXPECT_EQ(refused, 4);
  EXPECT_TRUE(runtime.block_on(processes.stop_run(std::nullopt, false)));
  // Stopping takes no process off the list, and the four refused starts never got on it.
  EXPECT_EQ(runtime.block_on(processes.list()).size(), 16u);
}

TEST_F(ProcessTable, WorkerThatCannotStartIsRecordedFailed) {
  auto processes = table("not-executable");
  const json::Value answer = start_one(processes, "true");
  // The failed launch is an ordinary answer with a status, not an error, and its lease file must
  // be gone too.
  EXPECT_EQ(answer.at("status"), json::Value("failed"));
  EXPECT_EQ(answer.at("exit_code"), json::Value(127));
  EXPECT_EQ(answer.at("output"), json::Value("Khong khoi dong duoc process manager"));
  EXPECT_EQ(answer.at("code"), json::Value("process_spawn_failed"));
  EXPECT_TRUE(fs::is_empty(base / "leases"));
}

// A worker that ignores its withdrawn lease is killed with its group once its grace is over: its
// end is confirmed then, unless something it left outside its group still holds its output.
TEST_F(ProcessTable, WorkerIgnoringItsLeaseIsKilledAndEndsConfirmedWhenNothingIsLeft) {
  // "leaving" comes last because `left.pid` holds a single pid: its sleep outlives the loop, and
  // `TearDown` finds it there.
  for (const std::string worker : {"stubborn", "leaving-in-group", "leaving"}) {
    SCOPED_TRACE(worker);
    const bool left = worker == "leaving";
    std::error_code ignored;
    fs::remove(base / "left.pid", ignored);
    auto processes = table(worker);
    const json::Value started = start_one(processes, "sleep");
    const std::string id(started.at("id").as_string());
    auto stopped = runtime.block_on(processes.stop(id, std::nullopt));
    EXPECT_EQ(stopped ? std::string() : stopped.error().message, left ? "Process cleanup could not be confirmed" : "");
    auto status = runtime.block_on(owned_process_lookup(processes, "run-a", id, 0));
    EXPECT_EQ(status->at("status"), json::Value(left ? "cleanup_unconfirmed" : "cancelled"));
    EXPECT_EQ(status->as_object().contains("worker_unconfirmed"), left) << json::to_string(*status);
    // The processes have already ended by now, yet an unconfirmed one still makes the stop of its
    // whole run fail.
    EXPECT_EQ(bool(runtime.block_on(processes.stop_run(std::string("run-a"), false))), !left);
    if (worker == "leaving-in-group") {
      pid_t pid = 0;
      std::ifstream(base / "left.pid") >> pid;
      ASSERT_GT(pid, 0);
      // Killed, and reaped by whoever took it, or a zombie still: in no case running.
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      // The state follows the name in parentheses, as in "4242 (sleep) Z 1", so ") Z " marks a
      // zombie. If the file is gone, `getline` fails and the process counts as not alive.
      const bool alive = std::getline(stat, line) && line.find(") Z ") == std::string::npos;
      EXPECT_FALSE(alive) << line;
    }
  }
}

TEST_F(ProcessTable, RefusedRecordsStopTheRuntimeOrTheStart) {
  auto processes = table("worker");
  store->refuse = true;
  auto refused = runtime.block_on(start(processes, "run-a", grant(), json::Object{{"command", "x"}}, workspace));
  ASSERT_FALSE(refused);
  // A refused first record is an error and not a "failed" answer, and it must leave neither a
  // lease nor a listed process.
  EXPECT_TRUE(agent_core::invocation::JournalUnavailable::is(refused.error()));
  EXPECT_TRUE(fs::is_empty(base / "leases"));
  EXPECT_TRUE(runtime.block_on(processes.list()).empty());

  store->refuse = false;
  const json::Value started = start_one(processes, "sleep");
  // The start was recorded, so what the journal now refuses belongs to the stop or the end. That
  // must reach the `journal_failed` callback; how often is left open, hence the lower bound of
  // one.
  store->refuse = true;
  (void)runtime.block_on(processes.stop(std::string(started.at("id").as_string()), std::nullopt));
  EXPECT_GE(journal_failures.load(), 1);

  // The preflight refusal leaves nothing behind.
  auto preflight = runtime.block_on(start(processes, "run-a", grant(), json::Object{{"command", 5}}, workspace));
  // The store still refuses here, so a value in place of a journal error shows that a `command`
  // that is not a string is turned down without needing a record.
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->at("code"), json::Value("process_preflight_failed"));
}

}  // namespace
}  // namespace kovra::tools_shell::processes
