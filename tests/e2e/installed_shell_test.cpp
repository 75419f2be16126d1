// The shell tool of the installed runtime against what it must never leave or show: a sandboxed
// command whose workspace is the runtime's data folder, or holds it, sees none of the runtime's
// files; a command of the account's own shell ends with its worker, even when the worker is
// killed with the runtime, and the next start settles its record with nothing quarantined; while
// it runs, the orphans it leaves are reaped as they end.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/machine_processes.hpp"
#include "e2e/run_session.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/fake_provider.hpp"

namespace kovra::e2e {
namespace {
namespace installed_shell {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

FakeReply start_preview(const std::string& command) {
  json::Object arguments{{"command", command}, {"preview", true}};
  return FakeReply::events(call_frames("resp_exec", {{"call_1", "exec", std::move(arguments)}}));
}
FakeReply text(const std::string& id, const std::string& words) {
  return FakeReply::events(answer_frames(id, {words}));
}

std::unique_ptr<RuntimeProcess> installed_runtime() {
  return std::make_unique<RuntimeProcess>(std::vector<std::string>{}, std::vector<std::string>{},
                                          KOVRA_INSTALLED_RUNTIME);
}

// A run with tools under full access, whose commands run in the account's own shell in `home`,
// and whose previews its end leaves running.
json::Object host_run(const std::filesystem::path& home) {
  auto params = RunSession::start_params("Sleep", std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto& grant = params["permissions"].as_object();
  grant["mode"] = "full_access";
  grant["workspace"] = std::filesystem::canonical(home).string();
  grant["shell"] = "host";
  grant["network"] = true;
  grant["keep_preview"] = true;
  return params;
}

// The session's method call; the result or the error object.
json::Value call(RunSession& session, std::string_view method, json::Value params = json::Object{}) {
  auto reply = session.call(method, std::move(params));
  if (!reply) return nullptr;
  if (const auto* result = reply->as_object().if_contains("result")) return *result;
  return reply->at("error");
}

// The log of the only process the session lists, once it has ended (or after about 30 s).
json::Value ended_log(RunSession& session) {
  const json::Value listed = call(session, "process.list");
  if (!listed.is_array() || listed.as_array().empty()) return listed;
  const json::Value id = listed.as_array().back().at("id");
  json::Value log;
  for (int i = 0; i < 150; ++i) {
    log = call(session, "process.log", json::Object{{"id", id}});
    if (!log.is_object() || log.at("status") != json::Value("running")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return log;
}

std::string run_to_end(RunSession& session, const json::Object& params) {
  auto started = session.start(params);
  EXPECT_TRUE(started) << session.program().stderr_text();
  if (!started) return {};
  const std::string run_id(started->at("run_id").as_string());
  auto finished = session.event_of(run_id, "run.finished", std::chrono::seconds(120));
  EXPECT_TRUE(finished) << session.program().stderr_text();
  return run_id;
}

TEST(InstalledShell, ASandboxedCommandSeesNothingOfTheDataFolderItIsGiven) {
  if (!platform::Sandbox::available()) GTEST_SKIP() << "bubblewrap cannot run here";
  TempDir root;
  const auto parent = std::filesystem::canonical(root.path());
  const auto data = parent / "data";
  FakeProvider provider;
  RunSession session(installed_runtime(), data, provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  std::string token_file;
  {
    std::ifstream in(data / "bridge" / "extension.json");
    token_file.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_FALSE(token_file.empty());
  std::vector<std::string> own_files;
  for (const auto& entry : std::filesystem::directory_iterator(data)) own_files.push_back(entry.path().filename());
  ASSERT_FALSE(own_files.empty());

  struct Case {
    std::string name;
    std::filesystem::path workspace;
    std::string command;
  } cases[] = {
      {"the workspace is the data folder", data, "ls -a; cat bridge/*"},
      {"the workspace holds the data folder", parent, "ls -a data; cat data/bridge/*"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider.push(start_preview(c.command));
    provider.push(text("resp_done", "Done."));
    provider.push(text("resp_t", R"({\"title\":\"Data\"})"));
    const std::string request_id(n++ == 0 ? kFirstRequest : kSecondRequest);
    auto params = RunSession::shell_params("Look", request_id, "scoped", c.workspace);
    params["permissions"].as_object()["keep_preview"] = true;
    ASSERT_FALSE(run_to_end(session, params).empty());
    const json::Value log = ended_log(session);
    ASSERT_TRUE(log.is_object()) << json::to_string(log);
    EXPECT_EQ(log.at("status"), json::Value("exited")) << json::to_string(log);
    const std::string output = text_of(log.at("output"));
    // `ls -a` of an empty folder lists only "." and ".." (the names below are checked one by one);
    // cat's complaint comes on the other stream, which may reach the log before or between them.
    EXPECT_NE(output.find(".\n..\n"), std::string::npos) << output;
    for (const auto& name : own_files) EXPECT_EQ(output.find(name + "\n"), std::string::npos) << name << ": " << output;
    EXPECT_EQ(output.find(token_file), std::string::npos) << output;
  }
}

TEST(InstalledShell, AHostCommandEndsWithItsKilledWorkerAndTheRecordSettles) {
  TempDir data;
  TempDir home;
  const std::string command = own_sleep(300);
  FakeProvider provider;
  provider.push(start_preview("exec " + command));
  provider.push(text("resp_done", "Started."));
  provider.push(text("resp_t", R"({\"title\":\"Host\"})"));
  pid_t sleeping = -1;
  {
    RunSession session(installed_runtime(), data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    const auto params = host_run(home.path());
    ASSERT_FALSE(run_to_end(session, params).empty());
    const pid_t runtime = session.program().pid();
    std::vector<pid_t> workers;
    for (int i = 0; i < 100 && (workers.empty() || !process_running(command)); ++i) {
      workers = children_of(runtime, "--shell-worker");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_TRUE(process_running(command));
    for (pid_t reaper : children_of(workers.front(), "kovra-shell-reaper")) {
      for (pid_t child : children_of(reaper, command)) sleeping = child;
    }
    ASSERT_GT(sleeping, 0);
    // The worker is stopped first, so that no lease check of its own can end the command: what
    // ends it is the worker's death alone.
    ASSERT_EQ(::kill(workers.front(), SIGSTOP), 0);
    session.program().kill();
    ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
  }
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_running(command);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "the command outlived its worker";
  if (!gone) ::kill(sleeping, SIGKILL);

  RuntimeProcess next({}, {}, KOVRA_INSTALLED_RUNTIME);
  const auto reply = initialise(next, data.path());
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
  ASSERT_TRUE(next.send(request("list", "process.list")));
  auto listed = next.read_reply();
  ASSERT_TRUE(listed);
  const auto& records = listed->at("result").as_array();
  ASSERT_EQ(records.size(), 1u) << json::to_string(*listed);
  EXPECT_EQ(records.front().at("status"), json::Value("interrupted")) << json::to_string(*listed);
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_EQ(next.stderr_text().find("Process recovery is pending"), std::string::npos) << next.stderr_text();
  EXPECT_FALSE(process_running(command));
}

// A host command whose child leaves its session, as `setsid` does: however the command ends (its
// worker killed, the runtime killed and started again, its time limit, the end of the runtime's
// input), no process of it is left 2 s later.
TEST(InstalledShell, NothingOfAHostCommandOutlivesItsEnd) {
  using namespace std::chrono_literals;
  enum class End { worker_killed, runtime_killed, time_limit, end_of_input };
  const std::string left = own_sleep(600);   // leaves the session
  const std::string stayed = own_sleep(601);  // stays in the group
  const std::string command = "setsid " + left + " & " + stayed;
  const auto none_left_by = [&](std::chrono::steady_clock::time_point deadline) {
    while (process_running(left) || process_running(stayed)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  struct Case {
    std::string name;
    End end;
  } cases[] = {{"the worker is killed", End::worker_killed},
               {"the runtime is killed", End::runtime_killed},
               {"its time limit passes", End::time_limit},
               {"the runtime's input ends", End::end_of_input}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir data;
    TempDir home;
    FakeProvider provider;
    const bool limited = c.end == End::time_limit;
    // A limited command is no preview (a preview has a day), so its run stays in its next turn
    // meanwhile; the others are previews the end of their run leaves running.
    json::Object arguments{{"command", command}};
    if (limited) {
      arguments["timeout_seconds"] = 1;
    } else {
      arguments["preview"] = true;
    }
    for (int i = 0; i < 3; ++i) {
      provider.push([arguments, limited](const kovra::testing::RecordedRequest& request) {
        if (request.body.find("concise semantic title") != std::string::npos)
          return text("resp_t", R"({\"title\":\"Host\"})");
        if (!call_output(request.body, "call_x")) {
          return FakeReply::events(call_frames("resp_exec", {{"call_x", "exec", arguments}}));
        }
        auto done = text("resp_done", "Done.");
        if (limited) done.header_delay = 8s;
        return done;
      });
    }
    RunSession session(installed_runtime(), data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    const auto params = host_run(home.path());
    std::string run_id;
    if (limited) {
      auto started = session.start(params);
      ASSERT_TRUE(started) << session.program().stderr_text();
      run_id = std::string(started->at("run_id").as_string());
    } else {
      run_id = run_to_end(session, params);
      ASSERT_FALSE(run_id.empty());
    }
    bool running = false;
    for (int i = 0; i < 200 && !running; ++i) {
      running = process_running(left) && process_running(stayed);
      if (!running) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << session.program().stderr_text();
    auto ended = std::chrono::steady_clock::now();
    switch (c.end) {
      case End::worker_killed: {
        const auto workers = children_of(session.program().pid(), "--shell-worker");
        ASSERT_EQ(workers.size(), 1u);
        ASSERT_EQ(::kill(workers.front(), SIGKILL), 0);
        break;
      }
      case End::runtime_killed: session.program().kill(); break;
      case End::time_limit: ended += 1s; break;
      case End::end_of_input: session.program().close_input(); break;
    }
    EXPECT_TRUE(none_left_by(ended + 2s)) << "a process of the command outlived it";
    if (c.end == End::end_of_input) {
      // Its stop confirmed, the end of input is a clean exit.
      EXPECT_EQ(session.program().wait_exit(), 0);
      EXPECT_EQ(session.program().stderr_text(), "");
    }
    if (c.end == End::runtime_killed) {
      // The next start confirms the command gone: it lists it as interrupted, and nothing stays
      // quarantined.
      RuntimeProcess next({}, {}, KOVRA_INSTALLED_RUNTIME);
      const auto reply = initialise(next, data.path());
      ASSERT_TRUE(reply && reply->as_object().contains("result"));
      ASSERT_TRUE(next.send(request("list", "process.list")));
      auto listed = next.read_reply();
      ASSERT_TRUE(listed);
      ASSERT_EQ(listed->at("result").as_array().size(), 1u) << json::to_string(*listed);
      EXPECT_EQ(listed->at("result").at(0).at("status"), json::Value("interrupted"));
      next.close_input();
      EXPECT_EQ(next.wait_exit(), 0);
      EXPECT_EQ(next.stderr_text().find("Process recovery is pending"), std::string::npos) << next.stderr_text();
    }
    if (limited) {
      EXPECT_EQ(text_of(ended_log(session).at("status")), "cancelled");
      EXPECT_TRUE(session.event_of(run_id, "run.finished"));
    }
    EXPECT_FALSE(process_running(left) || process_running(stayed));
  }
}

// A worker caught as it starts its command, its child forked and not yet the program it runs (the
// test tree holds it there, opening a FIFO no one writes yet): neither can see the lease go, so
// the stop kills the worker's group, which the child is still in, and confirms that nothing is
// left; the next command runs. Both ways a command runs: the account's shell and the sandbox.
TEST(InstalledShell, AWorkerHeldAsItStartsItsCommandIsStoppedWithNothingLeft) {
  using namespace std::chrono_literals;
  struct Case {
    std::string name;
    bool sandboxed;
  } cases[] = {{"the account's shell", false}, {"the sandbox", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sandboxed && !platform::Sandbox::available()) continue;
    TempDir data;
    TempDir home;
    const auto hold = std::filesystem::path(home.path()) / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    const std::string held_command = own_sleep(602);
    FakeProvider provider;
    // Each of the two runs calls `exec` once: the held command first, then one that only prints.
    auto execs = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 6; ++i) {
      provider.push([held_command, execs](const kovra::testing::RecordedRequest& request) {
        if (request.body.find("concise semantic title") != std::string::npos)
          return text("resp_t", R"({\"title\":\"Held\"})");
        if (call_output(request.body, "call_h")) return text("resp_done", "Started.");
        const std::string command = execs->fetch_add(1) == 0 ? held_command : "echo next-ran";
        json::Object arguments{{"command", command}, {"preview", true}};
        return FakeReply::events(call_frames("resp_exec", {{"call_h", "exec", std::move(arguments)}}));
      });
    }
    auto program = std::make_unique<RuntimeProcess>(
        std::vector<std::string>{}, std::vector<std::string>{"KOVRA_TEST_SHELL_START_HOLD=" + hold.string()},
        KOVRA_INSTALLED_RUNTIME);
    RunSession session(std::move(program), data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    const auto params_for = [&](const std::string& request_id) {
      if (!c.sandboxed) {
        auto params = host_run(home.path());
        params["client_request_id"] = request_id;
        return params;
      }
      auto params = RunSession::shell_params("Look", request_id, "scoped", home.path());
      params["permissions"].as_object()["keep_preview"] = true;
      return params;
    };
    ASSERT_FALSE(run_to_end(session, params_for(std::string(kFirstRequest))).empty());
    const json::Value listed = call(session, "process.list");
    ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1u) << json::to_string(listed);
    const json::Value id = listed.at(0).at("id");
    ASSERT_EQ(listed.at(0).at("status"), json::Value("running"));

    // The worker and its child, held before it runs anything: still the worker's image, in the
    // worker's group.
    std::vector<pid_t> workers;
    std::vector<pid_t> held;
    for (int i = 0; i < 500 && held.empty(); ++i) {
      workers = children_of(session.program().pid(), "--shell-worker");
      if (workers.size() == 1u) held = children_of(workers.front(), "--shell-worker");
      if (held.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(workers.size(), 1u);
    ASSERT_EQ(held.size(), 1u);
    const auto held_fields = stat_fields(held.front());
    ASSERT_TRUE(held_fields && held_fields->size() > 2u);
    EXPECT_EQ((*held_fields)[2], std::to_string(workers.front())) << "the held child is not in the worker's group";

    const json::Value stopped = call(session, "process.stop", json::Object{{"id", id}});
    EXPECT_EQ(stopped, (json::Value(json::Object{{"cancelling", true}, {"id", id}}))) << json::to_string(stopped);
    EXPECT_EQ(text_of(ended_log(session).at("status")), "cancelled");
    // Nothing of the worker runs: neither it nor its child is alive (a zombie the system's first
    // process has not reaped yet is not), and its group has no live member.
    for (const auto& row : process_table()) {
      const auto fields = stat_fields(row.pid);
      const bool of_worker = row.pid == workers.front() || row.pid == held.front() ||
                             (fields && fields->size() > 2u && (*fields)[2] == std::to_string(workers.front()));
      EXPECT_FALSE(of_worker && row.state != "Z") << row.pid << " of the stopped worker is left";
    }
    EXPECT_FALSE(process_running(held_command));

    // The next command starts at once past the hold, runs and ends.
    Fd writer(::open(hold.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    ASSERT_FALSE(run_to_end(session, params_for(std::string(kSecondRequest))).empty());
    const json::Value next = ended_log(session);
    ASSERT_TRUE(next.is_object()) << json::to_string(next);
    EXPECT_EQ(next.at("status"), json::Value("exited")) << json::to_string(next);
    EXPECT_NE(text_of(next.at("output")).find("next-ran"), std::string::npos) << json::to_string(next);
    session.program().close_input();
    EXPECT_EQ(session.program().wait_exit(), 0);
  }
}

// The processes in state Z anywhere below `root`.
int zombies_below(pid_t root) {
  const auto table = process_table();
  const auto below = [&](pid_t pid) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      const auto found = std::find_if(table.begin(), table.end(), [pid](const auto& row) { return row.pid == pid; });
      if (found == table.end()) return false;
      pid = found->parent;
      if (pid == root) return true;
    }
    return false;
  };
  return static_cast<int>(
      std::count_if(table.begin(), table.end(), [&](const auto& row) { return row.state == "Z" && below(row.pid); }));
}

// A long command of the account's own shell that leaves orphans as it goes, as a dev server or a
// watcher does: each is reaped as it ends, so none holds a pid until the command's end.
TEST(InstalledShell, AHostCommandsOrphansAreReapedWhileItRuns) {
  using namespace std::chrono_literals;
  TempDir data;
  TempDir home;
  const std::string stayed = own_sleep(40);
  FakeProvider provider;
  provider.push(start_preview("for i in $(seq 300); do (sleep 0.01 &); done; " + stayed));
  provider.push(text("resp_done", "Started."));
  provider.push(text("resp_t", R"({\"title\":\"Host\"})"));
  RunSession session(installed_runtime(), data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  ASSERT_FALSE(run_to_end(session, host_run(home.path())).empty());
  bool running = false;
  for (int i = 0; i < 500 && !running; ++i) {
    running = process_running(stayed);
    if (!running) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(running) << session.program().stderr_text();
  // Every orphan has slept its 10 ms by now.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(zombies_below(session.program().pid()), 10);
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(), 0);
  EXPECT_FALSE(process_running(stayed));
}

}  // namespace installed_shell
}  // namespace
}  // namespace kovra::e2e
