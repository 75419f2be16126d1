// Whole runs whose model uses the shell tool in the sandbox, and the desktop app's process
// methods over the processes such runs leave: a command's output reaches the model, a preview
// process is listed, read and stopped, the table holds at most 16 active processes, output is
// capped, and no command outlives a runtime that was killed.

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/run_session.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/fake_provider.hpp"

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
    return shell_calls("resp_p" + std::to_string(polls), {{"poll_" + std::to_string(polls), "process_status", arguments}});
  };
}

// Whether any process of the machine runs with `marker` in its command line.
bool process_running(std::string_view marker) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + entry->d_name + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto& c : line) c = c == '\0' ? ' ' : c;
    if (line.find(marker) != std::string::npos) return true;
  }
  return false;
}

class ShellWire : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::Sandbox::available()) {
      const char* ci = std::getenv("CI");
      if (ci != nullptr && std::string_view(ci) == "true") FAIL() << "bubblewrap cannot run here";
      GTEST_SKIP() << "bubblewrap cannot run here";
    }
    folder = std::filesystem::canonical(project.path());
    session = std::make_unique<RunSession>(data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  // A run that may call tools under a scoped grant with the sandboxed shell in `folder`.
  json::Object shell_params(const std::string& prompt, std::string_view request_id) {
    auto params = RunSession::start_params(prompt, std::string(request_id));
    params["settings"].as_object()["supports_tools"] = true;
    auto& grant = params["permissions"].as_object();
    grant["mode"] = "scoped";
    grant["workspace"] = folder.string();
    grant["shell"] = "sandbox";
    grant["network"] = false;
    grant["keep_preview"] = true;
    return params;
  }

  // Runs to the end; answers the run id.
  std::string run_to_end(const json::Object& params) {
    auto started = session->start(params);
    EXPECT_TRUE(started) << session->program().stderr_text();
    if (!started) return {};
    const std::string run_id(started->at("run_id").as_string());
    auto finished = session->event_of(run_id, "run.finished");
    EXPECT_TRUE(finished) << session->program().stderr_text();
    if (finished) EXPECT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));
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
                                       exec_call("call_2", "echo started; exec sleep 301", true)}));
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
  EXPECT_EQ(found->at("command"), json::Value("echo started; exec sleep 301"));
  EXPECT_EQ(found->at("output"), json::Value(""));

  const json::Value log = call("process.log", json::Object{{"id", id}, {"offset", nullptr}});
  EXPECT_EQ(log.at("output"), json::Value("started\n")) << json::to_string(log);
  EXPECT_EQ(log.at("next_offset"), json::Value(8));
  const json::Value tail = call("process.log", json::Object{{"id", id}, {"offset", 4}});
  EXPECT_EQ(tail.at("output"), json::Value("ted\n")) << json::to_string(tail);
  EXPECT_EQ(call("process.log", json::Object{{"id", "nobody"}}).at("message"), json::Value("Unknown process"));

  const json::Value stopped = call("process.stop", json::Object{{"id", id}});
  EXPECT_EQ(json::to_string(stopped), R"({"cancelling":true,"id":")" + id + "\"}");
  EXPECT_FALSE(process_running("sleep 301"));
  const json::Value after = call("process.list");
  for (const auto& item : after.as_array()) {
    if (item.at("id") == json::Value(id)) EXPECT_EQ(item.at("status"), json::Value("cancelled"));
  }
}

TEST_F(ShellWire, SeventeenthProcessIsRefusedAndOutputIsCapped) {
  std::vector<ModelCall> asked;
  for (int i = 0; i < 17; ++i) asked.push_back(exec_call("call_" + std::to_string(i), "exec sleep 302", true));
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
  const json::Value running = call("process.list");
  for (const auto& item : running.as_array()) {
    if (item.at("status") == json::Value("running")) (void)call("process.stop", json::Object{{"id", item.at("id")}});
  }
  EXPECT_FALSE(process_running("sleep 302"));

  // A command that writes more than the cap keeps its first 2,000,000 bytes, read a window at a time.
  provider.push(shell_calls("resp_3", {exec_call("call_flood", "head -c 2100000 /dev/zero | tr '\\0' a")}));
  provider.push(shell_text("resp_4", "Done."));
  provider.push(shell_text("resp_t2", R"({\"title\":\"Flood\"})"));
  ASSERT_FALSE(run_to_end(shell_params("Flood", kSecondRequest)).empty());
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

TEST_F(ShellWire, NoCommandOutlivesAKilledRuntime) {
  provider.push(shell_calls("resp_1", {exec_call("call_1", "exec sleep 303", true)}));
  provider.push(shell_text("resp_2", "Started."));
  provider.push(shell_text("resp_t", R"({\"title\":\"Kill\"})"));
  ASSERT_FALSE(run_to_end(shell_params("Start one", kFirstRequest)).empty());
  ASSERT_TRUE(process_running("sleep 303"));

  session->program().kill();
  // The worker sees its owner gone at its next lease check and kills the command's group.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !process_running("sleep 303");
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone);

  // The next runtime finds the record still running, withdraws its lease and says so.
  RuntimeProcess next;
  ASSERT_TRUE(next.send(request("init", "runtime.init", init_params(data.path()))));
  auto reply = next.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
  EXPECT_NE(next.stderr_text().find("Process recovery is pending; affected resources remain quarantined."),
            std::string::npos);
  EXPECT_FALSE(process_running("sleep 303"));
}

}  // namespace
}  // namespace kovra::e2e
