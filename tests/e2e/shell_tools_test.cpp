// Whole runs whose model uses the shell tool in the sandbox, and the desktop app's process
// methods over the processes such runs leave: a command's output reaches the model, a preview
// process is listed, read and stopped, the table holds at most 16 active processes, output is
// capped, the sandbox confines commands of a runtime run as root and as an unprivileged account,
// and no command outlives a runtime that was killed.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <set>
#include <thread>

#include "e2e/machine_processes.hpp"
#include "e2e/run_session.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/fake_provider.hpp"
#include "support/loopback_listener.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::e2e {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;

FakeReply shell_calls(const std::string& response_id, std::vector<ModelCall> asked) {
  return FakeReply::events(call_frames(response_id, asked));
}

FakeReply shell_text(const std::string& response_id, const std::string& text) {
  return FakeReply::events(answer_frames(response_id, {text}));
}

ModelCall exec_call(std::string id, std::string command, bool preview = false) {
  json::Object arguments{{"command", std::move(command)}};
  if (preview) arguments["preview"] = true;
  return {std::move(id), "exec", std::move(arguments)};
}

// The model's turns after starting `exec_id`: it reads the process's status again every half
// second until the process has ended (a slow start of the worker can leave it running when its
// start answers), then says it is done. Title requests get a title.
std::function<FakeReply(const kovra::testing::RecordedRequest&)> poll_until_ended(std::string exec_id) {
  return [=](const kovra::testing::RecordedRequest& request) {
    if (declared_tools(request.body).empty()) return shell_text("resp_t", R"({\"title\":\"Shell\"})");
    std::optional<json::Value> latest = call_output(request.body, exec_id);
    int polls = 0;
    while (auto read = call_output(request.body, "poll_" + std::to_string(polls))) {
      latest = read;
      ++polls;
    }
    const auto* data = latest && latest->is_object() ? latest->as_object().if_contains("data") : nullptr;
    const auto* status = data != nullptr && data->is_object() ? data->as_object().if_contains("status") : nullptr;
    if (status == nullptr || *status != json::Value("running") || polls >= 60) return shell_text("resp_done", "Done.");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    json::Value arguments = json::Object{{"id", data->at("id")}};
    return shell_calls("resp_p" + std::to_string(polls),
                       {{"poll_" + std::to_string(polls), "process_status", arguments}});
  };
}

constexpr uid_t kNobody = 65534;


// A copy of the account database in which the unprivileged account logs in with bash.
std::string passwd_with_a_shell_for_nobody() {
  std::ifstream in("/etc/passwd");
  std::string out;
  for (std::string line; std::getline(in, line);) {
    if (line.find(":" + std::to_string(kNobody) + ":") == std::string::npos || !line.starts_with("nobody:")) {
      out += line + "\n";
    }
  }
  return out + "nobody:x:65534:65534:nobody:/nonexistent:/bin/bash\n";
}

// The folders of one account's runtime, all its own: state, workspace, temporary folder (where
// the leases go) and a folder any account may write to, outside the grant.
struct AccountFolders {
  TempDir root;
  std::filesystem::path data, workspace, temporary, outside;

  explicit AccountFolders(uid_t uid)
      : data(root.path() / "data"),
        workspace(root.path() / "ws"),
        temporary(root.path() / "tmp"),
        outside(root.path() / "outside") {
    for (const auto* folder : {&data, &workspace, &temporary, &outside}) std::filesystem::create_directory(*folder);
    std::filesystem::permissions(root.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(outside, std::filesystem::perms(0777));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      (void)::chown(entry.path().c_str(), uid, uid);
    }
    (void)::chown(root.path().c_str(), uid, uid);
  }
};

// The runtime program run as `uid`: the test's own account as it is; root becomes the
// unprivileged account in a mount namespace of its own whose account database gives it bash.
std::unique_ptr<RuntimeProcess> runtime_as(uid_t uid, const AccountFolders& folders) {
  std::vector<std::string> env{"TMPDIR=" + folders.temporary.string()};
  if (uid == ::geteuid()) return std::make_unique<RuntimeProcess>(std::vector<std::string>{}, env);
  const auto passwd = folders.root.path() / "passwd";
  std::ofstream(passwd) << passwd_with_a_shell_for_nobody();
  std::filesystem::permissions(passwd, std::filesystem::perms(0644));
  const std::string become = "mount --bind \"$0\" /etc/passwd && exec setpriv --reuid=" + std::to_string(uid) +
                             " --regid=" + std::to_string(uid) + " --clear-groups \"$1\"";
  return std::make_unique<RuntimeProcess>(
      std::vector<std::string>{"--mount", "--propagation", "private", "/bin/sh", "-c", become, passwd.string(),
                               KOVRA_RUNTIME_PROGRAM},
      env, "/usr/bin/unshare");
}

class ShellWire : public ::testing::Test {
 protected:
  void SetUp() override {
    KOVRA_SKIP_WITHOUT_SANDBOX();
    folder = std::filesystem::canonical(project.path());
    session = std::make_unique<RunSession>(data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  // A run that may call tools under a scoped grant with the sandboxed shell in `folder`.
  json::Object shell_params(const std::string& prompt, std::string_view request_id) {
    auto params = RunSession::shell_params(prompt, std::string(request_id), "scoped", folder);
    params["permissions"].as_object()["keep_preview"] = true;
    return params;
  }

  // Runs to the end; answers the run id.
  std::string run_to_end(const json::Object& params) {
    auto started = session->start(params);
    EXPECT_TRUE(started) << session->program().stderr_text();
    if (!started) return {};
    const std::string run_id(started->at("run_id").as_string());
    // A turn that starts many sandboxed commands may stay silent for a while on a loaded machine:
    // each start is a sandbox of its own, and the run may report nothing until they have started.
    auto finished = session->event_of(run_id, "run.finished", std::chrono::seconds(120));
    EXPECT_TRUE(finished) << session->program().stderr_text();
    if (finished) {
      EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));
    }
    return run_id;
  }

  // The result of a method call, or its error object.
  json::Value call(std::string_view method, json::Value params = json::Object{}) {
    const std::string id = "m-" + std::to_string(++calls);
    EXPECT_TRUE(session->program().send(request(id, method, std::move(params))));
    auto reply = session->reply_to(id);
    if (!reply) return nullptr;
    const auto& object = reply->as_object();
    if (const auto* result = object.if_contains("result")) return *result;
    return object.at("error");
  }

  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& recorded : provider.requests()) out.push_back(recorded.body);
    return out;
  }

  FakeProvider provider;
  TempDir data;
  TempDir project;
  std::filesystem::path folder;
  std::unique_ptr<RunSession> session;
  int calls = 0;
};

TEST_F(ShellWire, CommandOutputReachesTheModelAndAPreviewIsListedReadAndStopped) {
  provider.push(shell_calls("resp_1", {exec_call("call_1", "echo hi"),
                                       exec_call("call_2", "echo started; exec " + own_sleep(301), true)}));
  for (int i = 0; i < 64; ++i) provider.push(poll_until_ended("call_1"));
  const std::string run_id = run_to_end(shell_params("Say hi", kFirstRequest));
  ASSERT_FALSE(run_id.empty());

  const auto sent = bodies();
  ASSERT_GE(sent.size(), 2u);
  const auto offered = declared_tools(sent[0]);
  for (const char* tool : {"exec", "process_status", "process_input", "process_cancel"}) {
    EXPECT_NE(std::find(offered.begin(), offered.end(), tool), offered.end()) << tool;
  }
  // The last status the model read of `echo hi`.
  std::optional<json::Value> echoed = call_output(sent[1], "call_1");
  for (const auto& body : sent) {
    for (int i = 0; i < 64; ++i) {
      if (auto read = call_output(body, "poll_" + std::to_string(i))) echoed = read;
    }
  }
  ASSERT_TRUE(echoed) << sent[1];
  EXPECT_EQ(echoed->at("outcome"), json::Value("succeeded")) << json::to_string(*echoed);
  EXPECT_EQ(echoed->at("data").at("status"), json::Value("exited"));
  EXPECT_EQ(echoed->at("data").at("exit_code"), json::Value(0));
  EXPECT_EQ(echoed->at("data").at("output"), json::Value("hi\n"));
  const auto preview = call_output(sent[1], "call_2");
  ASSERT_TRUE(preview) << sent[1];
  EXPECT_EQ(preview->at("data").at("status"), json::Value("running")) << json::to_string(*preview);
  EXPECT_EQ(preview->at("data").at("preview"), json::Value(true));
  const std::string id(preview->at("data").at("id").as_string());

  // The completed run kept its preview: the app lists it with its command, reads its log and stops it.
  const json::Value listed = call("process.list");
  ASSERT_TRUE(listed.is_array()) << json::to_string(listed);
  const json::Object* found = nullptr;
  for (const auto& item : listed.as_array()) {
    if (item.at("id") == json::Value(id)) found = &item.as_object();
  }
  ASSERT_NE(found, nullptr) << json::to_string(listed);
  EXPECT_EQ(found->at("status"), json::Value("running"));
  EXPECT_EQ(found->at("run_id"), json::Value(run_id));
  EXPECT_EQ(found->at("command"), json::Value("echo started; exec " + own_sleep(301)));
  EXPECT_EQ(found->at("output"), json::Value(""));

  const json::Value log = call("process.log", json::Object{{"id", id}, {"offset", nullptr}});
  EXPECT_EQ(log.at("output"), json::Value("started\n")) << json::to_string(log);
  EXPECT_EQ(log.at("next_offset"), json::Value(8));
  const json::Value tail = call("process.log", json::Object{{"id", id}, {"offset", 4}});
  EXPECT_EQ(tail.at("output"), json::Value("ted\n")) << json::to_string(tail);
  EXPECT_EQ(call("process.log", json::Object{{"id", "nobody"}}).at("message"), json::Value("Unknown process"));

  const json::Value stopped = call("process.stop", json::Object{{"id", id}});
  EXPECT_EQ(json::to_string(stopped), R"({"cancelling":true,"id":")" + id + "\"}");
  EXPECT_FALSE(process_running(own_sleep(301)));
  const json::Value after = call("process.list");
  for (const auto& item : after.as_array()) {
    if (item.at("id") == json::Value(id)) {
      EXPECT_EQ(item.at("status"), json::Value("cancelled"));
    }
  }
}

TEST_F(ShellWire, SeventeenthProcessIsRefused) {
  std::vector<ModelCall> asked;
  for (int i = 0; i < 17; ++i) asked.push_back(exec_call("call_" + std::to_string(i), "exec " + own_sleep(302), true));
  provider.push(shell_calls("resp_1", asked));
  provider.push(shell_text("resp_2", "Done."));
  provider.push(shell_text("resp_t", R"({\"title\":\"Many\"})"));
  ASSERT_FALSE(run_to_end(shell_params("Start many", kFirstRequest)).empty());
  const auto sent = bodies();
  ASSERT_GE(sent.size(), 2u);
  for (int i = 0; i < 16; ++i) {
    const auto output = call_output(sent[1], "call_" + std::to_string(i));
    ASSERT_TRUE(output) << i;
    EXPECT_EQ(output->at("data").at("status"), json::Value("running")) << i << json::to_string(*output);
  }
  const auto refused = call_output(sent[1], "call_16");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("outcome"), json::Value("rejected")) << json::to_string(*refused);
  EXPECT_EQ(refused->at("data").at("error"),
            json::Value("Đã có 16 tiến trình đang chạy. Dừng tiến trình không cần thiết."));
  // The app stops them all at once. On a loaded machine a stop may answer that the cleanup could
  // not be confirmed in time; either way no command may survive it.
  const json::Value running = call("process.list");
  std::set<std::string> stops;
  for (const auto& item : running.as_array()) {
    if (item.at("status") != json::Value("running")) continue;
    const std::string id = "stop-" + std::to_string(stops.size());
    stops.insert(id);
    ASSERT_TRUE(session->program().send(request(id, "process.stop", json::Object{{"id", item.at("id")}})));
  }
  EXPECT_EQ(stops.size(), 16u);
  ASSERT_TRUE(session->read_until([&stops](const json::Value& line) {
    const auto* id = line.is_object() ? line.as_object().if_contains("id") : nullptr;
    if (id != nullptr && id->is_string()) stops.erase(std::string(id->as_string()));
    return stops.empty();
  }));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_running(own_sleep(302));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);
}

TEST_F(ShellWire, OutputBeyondTheCapIsCut) {
  // A command that writes more than the cap keeps its first 2,000,000 bytes, read a window at a time.
  // A preview, so that the end of the run leaves it running however slow the machine is.
  provider.push(shell_calls("resp_1", {exec_call("call_flood", "head -c 2100000 /dev/zero | tr '\\0' a", true)}));
  provider.push(shell_text("resp_2", "Done."));
  provider.push(shell_text("resp_t", R"({\"title\":\"Flood\"})"));
  ASSERT_FALSE(run_to_end(shell_params("Flood", kFirstRequest)).empty());
  std::string flood_id;
  const json::Value listed = call("process.list");
  for (const auto& item : listed.as_array()) {
    if (item.as_object().contains("command") && item.at("command").as_string().starts_with("head -c")) {
      flood_id = std::string(item.at("id").as_string());
    }
  }
  ASSERT_FALSE(flood_id.empty()) << json::to_string(listed);
  json::Value first;
  for (int i = 0; i < 100; ++i) {
    first = call("process.log", json::Object{{"id", flood_id}});
    if (first.at("status") != json::Value("running")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(first.at("status"), json::Value("running"));
  EXPECT_EQ(first.at("log_truncated"), json::Value(true)) << json::to_string(first).substr(0, 300);
  EXPECT_EQ(first.at("next_offset"), json::Value(64000));
  EXPECT_EQ(first.at("has_more"), json::Value(true));
  const json::Value end = call("process.log", json::Object{{"id", flood_id}, {"offset", 1999990}});
  EXPECT_EQ(end.at("output"), json::Value("aaaaaaaaaa")) << json::to_string(end);
  EXPECT_EQ(end.at("next_offset"), json::Value(2000000));
  EXPECT_EQ(end.at("has_more"), json::Value(false));
}

TEST_F(ShellWire, ConfinementHoldsForRootAndForAnUnprivilegedAccount) {
  kovra::testing::LoopbackListener listener;
  const int port = listener.port();
  ASSERT_NE(port, 0);
  for (uid_t uid : {::geteuid(), kNobody}) {
    if (uid == kNobody && ::geteuid() != 0) continue;  // only root can become another account
    SCOPED_TRACE("uid " + std::to_string(uid));
    AccountFolders folders(uid);
    FakeProvider model;
    session = std::make_unique<RunSession>(runtime_as(uid, folders), folders.data, model);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
    ASSERT_TRUE(std::filesystem::exists(folders.data / "state.sqlite"));
    ASSERT_TRUE(std::filesystem::exists(folders.data / "bridge" / "extension.json"));

    struct Case {
      std::string name;
      std::string command;
      bool allowed;
    };
    const std::string data = folders.data.string();
    const std::vector<Case> cases = {
        {"write in the workspace", "echo x > made && test -s made", true},
        {"write outside the grant", "echo x > " + folders.outside.string() + "/made", false},
        {"write to the system", "echo x > /etc/kovra-e2e-confined", false},
        {"read the database", "cat " + data + "/state.sqlite > /dev/null", false},
        {"read the loopback token file", "cat " + data + "/bridge/extension.json > /dev/null", false},
        {"read an execution lease", "cat " + folders.temporary.string() + "/kovra-exec-lease-* > /dev/null", false},
        {"read the runtime's memory", "cat /proc/" + std::to_string(session->program().pid()) + "/environ > /dev/null",
         false},
        {"connect to loopback", "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "'", false},
    };
    // One command tries every case and says which succeeded.
    std::string script;
    std::string expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      script += "if (" + cases[i].command + ") >/dev/null 2>&1; then echo " + std::to_string(i) + " yes; else echo " +
                std::to_string(i) + " no; fi\n";
      expected += std::to_string(i) + (cases[i].allowed ? " yes\n" : " no\n");
    }
    // A preview, so that the end of the run leaves it running however slow the machine is.
    model.push(shell_calls("resp_1", {exec_call("call_1", script, true)}));
    model.push(shell_text("resp_2", "Done."));
    model.push(shell_text("resp_t", R"({\"title\":\"Confined\"})"));
    auto params = shell_params("Try", kFirstRequest);
    params["permissions"].as_object()["workspace"] = folders.workspace.string();
    ASSERT_FALSE(run_to_end(params).empty());

    const json::Value listed = call("process.list");
    ASSERT_TRUE(listed.is_array() && listed.as_array().size() == 1) << json::to_string(listed);
    const json::Value id = listed.as_array().front().at("id");
    json::Value log;
    for (int i = 0; i < 150; ++i) {
      log = call("process.log", json::Object{{"id", id}});
      if (log.at("status") != json::Value("running")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(log.at("status"), json::Value("exited")) << json::to_string(log);
    const std::string output = text_of(log.at("output"));
    EXPECT_EQ(output, expected);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const std::string line = std::to_string(i) + (cases[i].allowed ? " yes\n" : " no\n");
      EXPECT_NE(output.find(line), std::string::npos) << cases[i].name;
    }
    EXPECT_FALSE(std::filesystem::exists(folders.outside / "made"));
    EXPECT_FALSE(std::filesystem::exists("/etc/kovra-e2e-confined"));
    session.reset();
  }
}

// A grant that takes the shell away stops the run's commands before the run goes on: the model's
// next request finds the command gone, not at the run's end.
TEST_F(ShellWire, AGrantThatTakesTheShellAwayStopsTheRunsCommands) {
  std::atomic<bool> waiting{false};
  std::atomic<bool> granted{false};
  std::atomic<int> gone_before_next_turn{-1};
  const std::string command = own_sleep(304);
  auto turns = [&](const kovra::testing::RecordedRequest& request) {
    if (declared_tools(request.body).empty()) return shell_text("resp_t", R"({\"title\":\"Grant\"})");
    if (call_output(request.body, "call_2")) {
      bool gone = false;
      for (int i = 0; i < 100 && !gone; ++i) {
        gone = !process_running(command);
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      gone_before_next_turn = gone ? 1 : 0;
      return shell_text("resp_3", "Done.");
    }
    if (const auto started = call_output(request.body, "call_1")) {
      waiting = true;
      for (int i = 0; i < 600 && !granted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const json::Value arguments = json::Object{{"id", started->at("data").at("id")}};
      return shell_calls("resp_2", {{"call_2", "process_status", arguments}});
    }
    return shell_calls("resp_1", {exec_call("call_1", "exec " + command)});
  };
  for (int i = 0; i < 4; ++i) provider.push(turns);
  auto params = shell_params("Sleep", kFirstRequest);
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  for (int i = 0; i < 600 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(process_running(command));

  auto permissions = params.at("permissions").as_object();
  permissions["revision"] = 2;
  permissions["shell"] = "disabled";
  const json::Value queued = call("run.grant", json::Object{{"run_id", run_id}, {"expected_revision", 1},
                                                            {"permissions", permissions}});
  granted = true;
  EXPECT_EQ(json::to_string(queued), R"({"queued":true})");
  auto finished = session->event_of(run_id, "run.finished", std::chrono::seconds(120));
  ASSERT_TRUE(finished) << session->program().stderr_text();
  EXPECT_EQ(gone_before_next_turn.load(), 1);
  EXPECT_FALSE(process_running(command));
}

TEST_F(ShellWire, NoCommandOutlivesAKilledRuntime) {
  provider.push(shell_calls("resp_1", {exec_call("call_1", "exec " + own_sleep(303), true)}));
  provider.push(shell_text("resp_2", "Started."));
  provider.push(shell_text("resp_t", R"({\"title\":\"Kill\"})"));
  ASSERT_FALSE(run_to_end(shell_params("Start one", kFirstRequest)).empty());
  ASSERT_TRUE(process_running(own_sleep(303)));

  session->program().kill();
  // The worker sees its owner gone at its next lease check and kills the command's group.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_running(own_sleep(303));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);

  // The next runtime finds the record still running, withdraws its lease, confirms the worker
  // gone and keeps nothing quarantined.
  RuntimeProcess next;
  const auto reply = initialise(next, data.path());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_EQ(next.stderr_text().find("Process recovery is pending; affected resources remain quarantined."),
            std::string::npos)
      << next.stderr_text();
  EXPECT_FALSE(process_running(own_sleep(303)));
}

}  // namespace
}  // namespace kovra::e2e
