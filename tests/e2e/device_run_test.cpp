// Delegated device calls over stdio against the real program: the real files tool in the lent
// workspace, the shell under bubblewrap, the owner of the device and its release, calls that wait
// for the device (and are cancelled or run out of time meanwhile), and the remote party's approval
// of a call under a supervised grant.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "e2e/device_calls.hpp"
#include "e2e/machine_processes.hpp"
#include "e2e/project_wire.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::e2e::device_run {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using device_calls::invocation_id;
using device_calls::kGeneration;
using device_calls::kHost;
using device_calls::kWorkspace;
using device_calls::legacy_fingerprint;
using device_calls::rfc3339_in;

// The program with one lent profile, driven with requests that may overlap: replies and event
// lines are kept as they come, and a reply is taken by its id.
class DeviceWire {
 public:
  DeviceWire(const fs::path& data, std::vector<std::string> env)
      : wire_(data, json::Object{{"workspace_id", kWorkspace}, {"account_scope", "account-a"}}, {}, std::move(env)) {}

  bool initialised() const { return wire_.initialised(); }
  const json::Value& init_reply() const { return wire_.init_reply; }

  std::string send(std::string_view method, json::Value params) {
    const std::string id = "r" + std::to_string(++sent_);
    wire_.program().send(request(id, method, std::move(params)));
    return id;
  }

  // The reply to `id`, none when it did not come within `patience`.
  std::optional<json::Value> reply(const std::string& id, std::chrono::milliseconds patience = 60s) {
    const auto until = Clock::now() + patience;
    for (;;) {
      if (auto found = replies_.find(id); found != replies_.end()) {
        auto out = std::move(found->second);
        replies_.erase(found);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !read_one(left)) return std::nullopt;
    }
  }

  ProjectAnswer call(std::string_view method, json::Value params) {
    ProjectAnswer out;
    if (auto line = reply(send(method, std::move(params)))) out.reply = std::move(*line);
    return out;
  }

  // Reads until an event of `kind` for `invocation` (any when empty) came; false after `patience`.
  bool wait_event(std::string_view kind, std::string_view invocation = {}, std::chrono::milliseconds patience = 60s) {
    const auto until = Clock::now() + patience;
    for (std::size_t seen = 0;;) {
      for (; seen < events_.size(); ++seen) {
        if (matches(events_[seen], kind, invocation)) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !read_one(left)) return false;
    }
  }

  // The events read so far of `kind` for `invocation` (any when empty).
  std::vector<json::Value> events(std::string_view kind, std::string_view invocation = {}) const {
    std::vector<json::Value> out;
    for (const auto& event : events_) {
      if (matches(event, kind, invocation)) out.push_back(event);
    }
    return out;
  }
  std::size_t event_count() const { return events_.size(); }

  RuntimeProcess& program() { return wire_.program(); }

 private:
  static bool matches(const json::Value& event, std::string_view kind, std::string_view invocation) {
    if (event.at("kind") != json::Value(kind)) return false;
    if (invocation.empty()) return true;
    const auto* data = event.at("data").if_object();
    const auto* id = data != nullptr ? data->if_contains("invocation_id") : nullptr;
    return id != nullptr && *id == json::Value(invocation);
  }

  bool read_one(std::chrono::milliseconds patience) {
    auto line = wire_.program().read_json(patience);
    if (!line) return false;
    const auto& object = line->as_object();
    if (const auto* event = object.if_contains("event")) {
      events_.push_back(*event);
    } else if (const auto* id = object.if_contains("id"); id != nullptr && id->is_string()) {
      replies_[std::string(id->as_string())] = *line;
    }
    return true;
  }

  ProjectWire wire_;
  int sent_ = 0;
  std::map<std::string, json::Value> replies_;
  std::deque<json::Value> events_;
};

std::string text_of_answer(const std::optional<json::Value>& reply) {
  if (!reply || !reply->is_object()) return "<no reply>";
  const auto& object = reply->as_object();
  if (const auto* result = object.if_contains("result")) return json::to_string(*result);
  return "error " + json::to_string(object.at("error"));
}

std::string error_message(const std::optional<json::Value>& reply) {
  if (!reply || !reply->is_object() || !reply->as_object().contains("error")) {
    return "<not an error: " + (reply ? json::to_string(*reply) : std::string("none")) + ">";
  }
  return std::string(reply->at("error").at("message").as_string());
}

std::string data_code(const json::Value& result) {
  const auto* code = result.at("data").as_object().if_contains("code");
  return code != nullptr && code->is_string() ? std::string(code->as_string()) : std::string();
}

// Whether `reply` is what a call whose deadline fell before its dispatch gets: refused unrecorded
// (expired on arrival, or cancelled while it was admitted), or recorded as cancelled before
// dispatch.
bool ended_before_dispatch(const json::Value& reply) {
  if (const auto* result = reply.as_object().if_contains("result")) {
    return data_code(*result) == "cancelled_before_dispatch" && result->at("outcome") == json::Value("cancelled");
  }
  const std::string message = error_message(reply);
  return message == "device_invocation_expired" || message == "device_invocation_cancelled";
}

class DeviceRunE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto* folder : {&data, &workspace, &outside, &home}) fs::create_directories(*folder);
    workspace = fs::canonical(workspace);
    std::ofstream(workspace / "note.txt") << "lent content\n";
    std::ofstream(outside / "secret.txt") << "not lent\n";
  }

  // Starts the program, lends the workspace under `mode` and binds generation 5.
  void lend(std::string_view mode) {
    device = std::make_unique<DeviceWire>(data, std::vector<std::string>{"HOME=" + home.string()});
    ASSERT_TRUE(device->initialised()) << json::to_string(device->init_reply());
    ASSERT_TRUE(
        device->call("capabilities.save", json::Object{{"browser", false}, {"computer", false}, {"web_search", true}})
            .ok());
    configure(mode);
    ASSERT_EQ(text_of_answer(device->call("device.tools.bind", json::Object{{"generation", kGeneration}}).reply),
              R"({"bound":true})");
  }

  void configure(std::string_view mode) {
    json::Object grant{{"version", 3},           {"revision", 1},          {"mode", mode},
                       {"origins", json::Array{}}, {"desktop", false},       {"mcp_tools", json::Array{}},
                       {"workspace", workspace.string()}, {"shell", "sandbox"}, {"network", false}};
    const auto configured =
        device->call("device.tools.configure", json::Object{{"host_id", kHost}, {"permissions", grant}});
    ASSERT_TRUE(configured.ok()) << json::to_string(configured.reply);
    revision = configured.result().at("grant_revision").to_number<std::uint64_t>();
    tools.clear();
    for (const auto& tool : configured.result().at("tools").as_array()) {
      tools[std::string(tool.at("id").as_string())] = tool;
    }
  }

  // The params of an execute of `tool` as configure described it, with the legacy fingerprint.
  json::Object execute(const std::string& id, const std::string& cloud_run, const std::string& tool,
                       json::Value arguments, std::chrono::milliseconds expires_in = 60s) {
    const json::Value definition = tools.at(tool);
    return json::Object{{"id", id},
                        {"host_id", kHost},
                        {"generation", kGeneration},
                        {"grant_revision", revision},
                        {"fingerprint", legacy_fingerprint(cloud_run, definition, arguments, revision)},
                        {"cloud_run_id", cloud_run},
                        {"expires_at", rfc3339_in(expires_in)},
                        {"tool", definition},
                        {"arguments", arguments}};
  }

  std::string release(const std::string& cloud_run) {
    return text_of_answer(device->call("device.tools.release", json::Object{{"cloud_run_id", cloud_run}}).reply);
  }

  void stop() { device.reset(); }

  // What the program said on its way out, for a case that failed.
  void TearDown() override {
    if (!HasFailure() || !device) return;
    device->program().close_input();
    const auto status = device->program().wait_exit(30s);
    std::cerr << "exit " << (status ? std::to_string(*status) : std::string("none")) << "\n"
              << device->program().stderr_text().substr(0, 20000) << "\n";
  }

  TempDir dir;
  fs::path data = dir.path() / "data";
  fs::path workspace = dir.path() / "ws";
  fs::path outside = dir.path() / "outside";
  fs::path home = dir.path() / "home";
  std::unique_ptr<DeviceWire> device;
  std::uint64_t revision = 0;
  std::map<std::string, json::Value> tools;
};

TEST_F(DeviceRunE2E, TheFilesToolReadsTheLentWorkspaceOnly) {
  lend("scoped");
  ASSERT_TRUE(tools.contains("read"));
  const std::string id = invocation_id(1);
  const auto params = execute(id, "cr1", "read", json::Object{{"path", (workspace / "note.txt").string()}});
  const auto first = device->reply(device->send("device.tools.execute", params));
  ASSERT_TRUE(first && first->as_object().contains("result")) << text_of_answer(first);
  EXPECT_NE(json::to_string(first->at("result")).find("lent content"), std::string::npos) << text_of_answer(first);
  EXPECT_EQ(first->at("result").at("outcome"), json::Value("succeeded"));

  ASSERT_TRUE(device->wait_event("device.tool.progress", id));
  const auto owners = device->events("device.owner");
  ASSERT_EQ(owners.size(), 1u);
  EXPECT_EQ(json::to_string(owners[0].at("data")), R"({"cloud_run_id":"cr1"})");
  EXPECT_EQ(owners[0].at("run_id"), json::Value("cr1"));
  EXPECT_EQ(owners[0].at("conversation_id"), json::Value(""));
  const auto admitted = device->events("tool.resource_admitted", id);
  ASSERT_EQ(admitted.size(), 1u);
  EXPECT_TRUE(admitted[0].at("data").at("wait_ms").is_number());
  bool finished = false;
  for (const auto& progress : device->events("device.tool.progress", id)) {
    finished = finished || progress.at("data").at("phase") == json::Value("finished");
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(device->events("device.tool.progress", id).size() >= 1);
  for (const auto& progress : device->events("device.tool.progress", id)) {
    EXPECT_NE(progress.at("data").at("phase"), json::Value("waiting_resource")) << "the device was free";
  }

  // The same delivery again: the recorded answer, and nothing new on the wire.
  const std::size_t events_before = device->event_count();
  const auto again = device->reply(device->send("device.tools.execute", params));
  EXPECT_EQ(text_of_answer(again), text_of_answer(first));
  const auto ping = device->call("device.tools.status", json::Object{});
  EXPECT_EQ(device->event_count(), events_before);
  EXPECT_EQ(ping.result().at("owner"), json::Value("cr1"));

  // Outside the lent workspace: the files tool refuses the path as it does for a local run (the
  // engine's read failure), and nothing of the file comes back.
  const auto outside_read = device->reply(device->send(
      "device.tools.execute",
      execute(invocation_id(2), "cr1", "read", json::Object{{"path", (outside / "secret.txt").string()}})));
  ASSERT_TRUE(outside_read && outside_read->as_object().contains("result")) << text_of_answer(outside_read);
  EXPECT_EQ(outside_read->at("result").at("outcome"), json::Value("failed")) << text_of_answer(outside_read);
  EXPECT_EQ(data_code(outside_read->at("result")), "file_read_failed");
  EXPECT_EQ(json::to_string(outside_read->at("result")).find("not lent"), std::string::npos);

  stop();
  EXPECT_EQ(stored_rows(data, "SELECT owner, state FROM device_invocations WHERE id='" + id + "'"),
            std::vector<std::string>{"cr1|finished"});
}

TEST_F(DeviceRunE2E, TheShellRunsInTheSandboxAndItsProcessesEndWithTheRelease) {
  KOVRA_SKIP_WITHOUT_SANDBOX();
  lend("scoped");
  ASSERT_TRUE(tools.contains("exec"));
  const std::string script = "echo in > made; if echo out > \"$HOME/escaped\" 2>/dev/null; then echo wrote-home; "
                             "else echo refused-home; fi";
  const auto wrote =
      device->reply(device->send("device.tools.execute", execute(invocation_id(1), "cr1", "exec",
                                                                 json::Object{{"command", script}})));
  ASSERT_TRUE(wrote && wrote->as_object().contains("result")) << text_of_answer(wrote);
  EXPECT_NE(json::to_string(wrote->at("result")).find("refused-home"), std::string::npos) << text_of_answer(wrote);
  EXPECT_TRUE(fs::exists(workspace / "made"));
  EXPECT_FALSE(fs::exists(home / "escaped"));

  // A command still running when its call answers is the cloud run's until the release.
  const std::string sleeper = own_sleep(307);
  const auto started = device->reply(device->send(
      "device.tools.execute", execute(invocation_id(2), "cr1", "exec", json::Object{{"command", "exec " + sleeper}})));
  ASSERT_TRUE(started && started->as_object().contains("result")) << text_of_answer(started);
  ASSERT_TRUE(process_running(sleeper)) << text_of_answer(started);
  EXPECT_EQ(release("cr1"), R"({"released":true})");
  for (int i = 0; i < 100 && process_running(sleeper); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_running(sleeper));

  // A command that outlives the invocation's deadline ends out of time once the stop grace has
  // passed (its length is checked on a manual clock where the supervision is tested), without
  // waiting for the command, which still runs when the answer comes.
  // A loaded machine may take longer than the deadline to dispatch the call: it is then rightly
  // answered as ended before dispatch, having run nothing, and the next call gets twice the time.
  std::optional<json::Value> late;
  Clock::time_point deadline;
  Clock::time_point answered;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto patience = 1500ms * (1 << attempt);
    deadline = Clock::now() + patience;
    late = device->reply(device->send(
        "device.tools.execute", execute(invocation_id(3 + attempt), "cr2", "exec",
                                        json::Object{{"command", "exec " + own_sleep(309)}}, patience)));
    answered = Clock::now();
    ASSERT_TRUE(late && late->is_object()) << text_of_answer(late);
    if (!ended_before_dispatch(*late)) break;
    // The deadline goes on the wire in whole milliseconds.
    EXPECT_GE(answered + 1ms, deadline) << "ended before dispatch while it had time left: " << text_of_answer(late);
    EXPECT_FALSE(process_running(own_sleep(309))) << "a call ended before dispatch ran its command";
  }
  ASSERT_TRUE(late->as_object().contains("result")) << text_of_answer(late);
  EXPECT_EQ(data_code(late->at("result")), "tool_deadline_exceeded") << text_of_answer(late);
  EXPECT_GE(answered, deadline + 200ms);
  EXPECT_TRUE(process_running(own_sleep(309))) << "the answer waited for the command";

  // The command given up on holds its resource until its run's release stops it.
  EXPECT_EQ(release("cr2"), R"({"released":true})");
  for (int i = 0; i < 100 && process_running(own_sleep(309)); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(process_running(own_sleep(309)));
}

TEST_F(DeviceRunE2E, OneOwnerAtATimeAndCallsThatWaitForTheDevice) {
  // Supervised: a write waits for the remote party's answer while it holds the device.
  lend("supervised");
  const auto read_note = json::Object{{"path", (workspace / "note.txt").string()}};
  ASSERT_TRUE(device->reply(device->send("device.tools.execute", execute(invocation_id(1), "cr1", "read", read_note))));

  // cr1 owns the device now, also while idle.
  EXPECT_EQ(error_message(device->call("device.tools.configure",
                                       json::Object{{"host_id", kHost}, {"permissions", json::Object{}}})
                              .reply),
            "device_busy");
  EXPECT_EQ(release("cr2"), R"({"released":false})");
  EXPECT_EQ(release("cr1"), R"({"released":true})");
  EXPECT_EQ(release("cr1"), R"({"released":false})");
  configure("supervised");
  ASSERT_EQ(text_of_answer(device->call("device.tools.bind", json::Object{{"generation", kGeneration}}).reply),
            R"({"bound":true})");

  // A run that gave the device back, whether it owned it or not, never takes it again: its calls
  // are answered as cancelled before they ran, the same each time.
  for (const auto* released : {"cr1", "cr2"}) {
    const auto late = execute(invocation_id(released == std::string("cr1") ? 5 : 6), released, "read", read_note);
    const auto answer = device->reply(device->send("device.tools.execute", late));
    ASSERT_TRUE(answer && answer->as_object().contains("result")) << text_of_answer(answer);
    EXPECT_EQ(answer->at("result").at("outcome"), json::Value("cancelled")) << text_of_answer(answer);
    EXPECT_EQ(data_code(answer->at("result")), "cancelled_before_dispatch") << text_of_answer(answer);
    EXPECT_EQ(text_of_answer(device->reply(device->send("device.tools.execute", late))), text_of_answer(answer));
    EXPECT_EQ(device->call("device.tools.status", json::Object{}).result().at("owner"), nullptr);
  }

  // cr3's write holds the device while it waits for approval.
  const std::string held = invocation_id(2);
  const auto write =
      json::Object{{"path", (workspace / "held.txt").string()}, {"content", "x"}, {"expected_hash", nullptr}};
  const std::string held_reply = device->send("device.tools.execute", execute(held, "cr3", "write", write));
  ASSERT_TRUE(device->wait_event("device.approval.required", held, 20s))
      << "no approval asked: " << text_of_answer(device->reply(held_reply, 1s));

  // Another call of cr3 waits, and is cancelled while waiting.
  const std::string cancelled = invocation_id(3);
  const std::string cancelled_reply =
      device->send("device.tools.execute", execute(cancelled, "cr3", "read", read_note));
  ASSERT_TRUE(device->wait_event("device.tool.progress", cancelled));
  EXPECT_EQ(text_of_answer(device->call("device.tools.cancel", json::Object{{"id", cancelled}}).reply),
            R"({"cancel_requested":true})");
  EXPECT_EQ(error_message(device->reply(cancelled_reply)), "Cancelled while waiting for the device.");

  // cr4 waits for the device, announced once, and runs once cr3 gave it back.
  const std::string waiting = invocation_id(4);
  const std::string waiting_reply = device->send("device.tools.execute", execute(waiting, "cr4", "read", read_note));
  ASSERT_TRUE(device->wait_event("device.tool.progress", waiting));
  EXPECT_EQ(release("cr3"), R"({"released":true})");
  const auto ran = device->reply(waiting_reply);
  ASSERT_TRUE(ran && ran->as_object().contains("result")) << text_of_answer(ran);
  EXPECT_NE(json::to_string(ran->at("result")).find("lent content"), std::string::npos) << text_of_answer(ran);
  const auto announced = device->events("device.tool.progress", waiting);
  int waits = 0;
  for (const auto& event : announced) {
    if (event.at("data").at("phase") != json::Value("waiting_resource")) continue;
    ++waits;
    EXPECT_EQ(event.at("data").at("message"), json::Value("Đang chờ thiết bị"));
    EXPECT_EQ(event.at("run_id"), json::Value("cr4"));
  }
  EXPECT_EQ(waits, 1);
  // The held write ended without running when its run gave the device back.
  const auto ended = device->reply(held_reply);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(fs::exists(workspace / "held.txt")) << text_of_answer(ended);

  EXPECT_EQ(release("cr4"), R"({"released":true})");
}

// The relay releases runs in any order and number, the account's runs the device never knew among
// them: a run that owned the device, and one whose release came again, are still remembered after
// as many other releases as the device keeps of them, and after a start; their late calls take
// nothing.
TEST_F(DeviceRunE2E, ReleasedRunsStayRememberedAfterManyOtherReleasesAndAStart) {
  lend("scoped");
  const auto read_note = json::Object{{"path", (workspace / "note.txt").string()}};
  ASSERT_TRUE(device->reply(device->send("device.tools.execute", execute(invocation_id(1), "cr1", "read", read_note))));
  EXPECT_EQ(release("cr1"), R"({"released":true})");
  // The memory of runs that did not own the device keeps 512 of them.
  EXPECT_EQ(release("y1"), R"({"released":false})");
  for (int i = 0; i < 510; ++i) ASSERT_EQ(release("other-" + std::to_string(i)), R"({"released":false})");
  EXPECT_EQ(release("y1"), R"({"released":false})");
  for (int i = 510; i < 512; ++i) ASSERT_EQ(release("other-" + std::to_string(i)), R"({"released":false})");

  stop();
  lend("scoped");
  for (const auto* released : {"cr1", "y1"}) {
    SCOPED_TRACE(released);
    const auto late = execute(invocation_id(released == std::string("cr1") ? 2 : 3), released, "read", read_note);
    const auto answer = device->reply(device->send("device.tools.execute", late));
    ASSERT_TRUE(answer && answer->as_object().contains("result")) << text_of_answer(answer);
    EXPECT_EQ(data_code(answer->at("result")), "cancelled_before_dispatch") << text_of_answer(answer);
    EXPECT_EQ(device->call("device.tools.status", json::Object{}).result().at("owner"), nullptr);
  }
  // The oldest of the others went.
  const auto first_other = device->reply(
      device->send("device.tools.execute", execute(invocation_id(4), "other-0", "read", read_note)));
  ASSERT_TRUE(first_other && first_other->as_object().contains("result")) << text_of_answer(first_other);
  EXPECT_EQ(first_other->at("result").at("outcome"), json::Value("succeeded")) << text_of_answer(first_other);
  EXPECT_EQ(release("other-0"), R"({"released":true})");
}

TEST_F(DeviceRunE2E, ASupervisedWriteRunsOnlyOnItsOwnApproval) {
  lend("supervised");
  struct Case {
    const char* name;
    std::function<json::Object(const json::Value& asked)> answer;
    std::string error;  // the approval's failure, or empty
    bool written;
  };
  const Case cases[] = {
      {"another fingerprint",
       [](const json::Value& asked) {
         return json::Object{{"id", asked.at("invocation_id")}, {"fingerprint", std::string(64, 'f')},
                             {"grant_revision", asked.at("grant_revision")}, {"approved", true}};
       },
       "device_approval_changed", false},
      {"an older revision",
       [](const json::Value& asked) {
         return json::Object{{"id", asked.at("invocation_id")}, {"fingerprint", asked.at("fingerprint")},
                             {"grant_revision", asked.at("grant_revision").to_number<std::uint64_t>() - 1},
                             {"approved", true}};
       },
       "device_grant_changed", false},
      {"declined",
       [](const json::Value& asked) {
         return json::Object{{"id", asked.at("invocation_id")}, {"fingerprint", asked.at("fingerprint")},
                             {"grant_revision", asked.at("grant_revision")}, {"approved", false}};
       },
       "", false},
      {"approved",
       [](const json::Value& asked) {
         return json::Object{{"id", asked.at("invocation_id")}, {"fingerprint", asked.at("fingerprint")},
                             {"grant_revision", asked.at("grant_revision")}, {"approved", true}};
       },
       "", true},
  };
  int n = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = invocation_id(++n);
    const fs::path target = workspace / (std::string("approved-") + std::to_string(n) + ".txt");
    const auto params = execute(
        id, "cr1", "write", json::Object{{"path", target.string()}, {"expected_hash", nullptr}, {"content", "yes"}});
    const std::string pending = device->send("device.tools.execute", params);
    ASSERT_TRUE(device->wait_event("device.approval.required", id, 20s))
        << "no approval asked: " << text_of_answer(device->reply(pending, 1s));
    const auto asked = device->events("device.approval.required", id).back().at("data");
    EXPECT_EQ(asked.at("fingerprint"), params.at("fingerprint"));
    EXPECT_EQ(asked.at("action").at("tool"), json::Value("write"));
    const auto approval = device->call("device.tools.approve", c.answer(asked));
    if (!c.error.empty()) {
      EXPECT_EQ(approval.message(), c.error);
      EXPECT_FALSE(device->reply(pending, 1s)) << "the call went on";
      EXPECT_FALSE(fs::exists(target));
      // Settled with the right answer, declined, so the next case starts free.
      ASSERT_TRUE(device->call("device.tools.approve",
                               json::Object{{"id", id}, {"fingerprint", asked.at("fingerprint")},
                                            {"grant_revision", asked.at("grant_revision")}, {"approved", false}})
                      .ok());
    } else {
      EXPECT_EQ(text_of_answer(approval.reply), R"({"resolved":true})");
    }
    const auto ended = device->reply(pending);
    ASSERT_TRUE(ended && ended->as_object().contains("result")) << text_of_answer(ended);
    EXPECT_EQ(fs::exists(target), c.written) << text_of_answer(ended);
    if (!c.written) {
      EXPECT_EQ(data_code(ended->at("result")), "tool_not_approved") << text_of_answer(ended);
    }
  }
}

}  // namespace
}  // namespace kovra::e2e::device_run
