// Runtimes killed while a run's end or one of its commands was under way: the next start confirms
// the command's worker gone, lists the command as interrupted and releases what the settled run
// held, so the next run's commands and writes are admitted, however often it happens.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "e2e/machine_processes.hpp"
#include "e2e/run_session.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/fake_provider.hpp"
#include "support/sandbox_guard.hpp"

namespace kovra::e2e {
namespace {
namespace restart_cleanup {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kPending = "Process recovery is pending; affected resources remain quarantined.";

json::Value write_call(const std::string& path) {
  return json::Object{{"path", path}, {"expected_hash", nullptr}, {"content", "note"}};
}

bool asks_for_title(const std::string& body) { return body.find("concise semantic title") != std::string::npos; }

// The model of these runs: a title when asked for one; without tools a greeting; with tools, a
// write of a new file and, when the prompt says so, a command, then "Done." once the results are
// back. The command is the prompt's text after "Run: ".
std::function<FakeReply(const RecordedRequest&)> model(std::shared_ptr<int> writes) {
  return [writes](const RecordedRequest& request) {
    if (asks_for_title(request.body)) return FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Restart\"})"}));
    if (declared_tools(request.body).empty()) return FakeReply::events(answer_frames("resp_hi", {"Hi."}));
    if (call_output(request.body, "call_w")) return FakeReply::events(answer_frames("resp_done", {"Done."}));
    std::vector<ModelCall> calls{{"call_w", "write", write_call("note-" + std::to_string(++*writes) + ".txt")}};
    if (const auto at = request.body.find("Run: "); at != std::string::npos) {
      const auto end = request.body.find('"', at);
      calls.push_back({"call_x", "exec", json::Object{{"command", request.body.substr(at + 5, end - at - 5)}}});
    }
    return FakeReply::events(call_frames("resp_calls", calls));
  };
}

class RestartCleanup : public ::testing::Test {
 protected:
  // Answers every model request of the test.
  void SetUp() override {
    folder = std::filesystem::canonical(project.path());
    auto writes = std::make_shared<int>(0);
    for (int i = 0; i < 2000; ++i) provider.push(model(writes));
  }

  // A run under a scoped grant of `folder`, with the sandboxed shell when tools are on.
  json::Object params(const std::string& prompt, const std::string& request_id, bool tools) const {
    auto out = RunSession::shell_params(prompt, request_id, "scoped", folder);
    out["settings"].as_object()["supports_tools"] = tools;
    return out;
  }

  std::string start(RunSession& session, const json::Object& run) {
    auto started = session.start(run);
    EXPECT_TRUE(started) << session.program().stderr_text();
    return started ? std::string(started->at("run_id").as_string()) : std::string();
  }

  // The outcome the run's call `call_id` finished with.
  std::string outcome_of(RunSession& session, const std::string& run_id, std::string_view call_id) {
    auto finished = session.read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(run_id) &&
             event->at("kind") == json::Value("tool.finished") &&
             event->at("data").at("call_id") == json::Value(call_id);
    });
    if (!finished) return "none";
    return text_of(finished->at("event").at("data").at("outcome"));
  }

  json::Value call(RunSession& session, std::string_view method) {
    const std::string id = "m-" + std::to_string(++calls);
    EXPECT_TRUE(session.program().send(request(id, method, json::Object{})));
    auto reply = session.reply_to(id);
    if (!reply) return nullptr;
    const auto& object = reply->as_object();
    if (const auto* result = object.if_contains("result")) return *result;
    return object.at("error");
  }

  static std::string request_id(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
  }

  // Kills `tries` runtimes 0 to 4 ms after a run's last turn, somewhere in the run's end; after
  // every restart a write is admitted, and in the end no run holds anything for its cleanup.
  void kill_after_last_turns(int tries, bool tool_less);

  FakeProvider provider;
  TempDir data;
  TempDir project;
  std::filesystem::path folder;
  int calls = 0;
};

TEST_F(RestartCleanup, ACommandKilledWithItsRuntimeIsInterruptedAndHoldsNothing) {
  KOVRA_SKIP_WITHOUT_SANDBOX();
  constexpr int kKills = 20;
  // Each round's command is its own (a sleep of another length): the one a killed runtime left may
  // take a moment to go, and must not be taken for the next round's as running.
  const auto command_of = [](int round) { return "exec " + own_sleep(30 + round); };
  std::optional<std::string> killed_run;
  std::string killed_command;
  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    const bool last = round == kKills;
    const std::string command = command_of(round);
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    if (killed_run) {
      // The command the killed runtime left is listed as interrupted, with its command.
      const json::Value listed = call(session, "process.list");
      ASSERT_TRUE(listed.is_array()) << json::to_string(listed);
      ASSERT_EQ(listed.as_array().size(), 1u) << json::to_string(listed);
      const auto& item = listed.as_array()[0];
      EXPECT_EQ(item.at("run_id"), json::Value(*killed_run));
      EXPECT_EQ(item.at("status"), json::Value("interrupted"));
      EXPECT_EQ(item.at("command"), json::Value(killed_command));
      EXPECT_EQ(item.at("note"), json::Value("Không tự phát lại lệnh sau restart."));
    }
    // The next run may write and start a command: nothing of the killed one holds them back.
    const std::string run_id =
        start(session, params("Run: " + (last ? std::string("true") : command), request_id(round), true));
    ASSERT_FALSE(run_id.empty());
    EXPECT_EQ(outcome_of(session, run_id, "call_w"), "succeeded");
    if (last) {
      EXPECT_EQ(outcome_of(session, run_id, "call_x"), "succeeded");
      ASSERT_TRUE(session.event_of(run_id, "run.finished")) << session.program().stderr_text();
      session.program().close_input();
      EXPECT_EQ(session.program().wait_exit(), 0);
      EXPECT_EQ(session.program().stderr_text().find(kPending), std::string::npos) << session.program().stderr_text();
      break;
    }
    // Killed while the command runs, before the call could answer.
    bool running = false;
    for (int i = 0; i < 400 && !running; ++i) {
      running = process_running(own_sleep(30 + round));
      if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(running) << session.program().stderr_text();
    session.program().kill();
    EXPECT_EQ(session.program().stderr_text().find(kPending), std::string::npos) << session.program().stderr_text();
    killed_run = run_id;
    killed_command = command;
  }
  for (int round = 0; round < kKills; ++round) EXPECT_FALSE(process_running(own_sleep(30 + round))) << round;
}

TEST_F(RestartCleanup, AKillRightAfterAToolLessRunsTurnLeavesNoCleanupHold) { kill_after_last_turns(200, true); }

// A writer killed after its last turn: its tools hold their cleanup then, its shell included.
TEST_F(RestartCleanup, AKillRightAfterAWritersLastTurnLeavesNoCleanupHold) { kill_after_last_turns(50, false); }

void RestartCleanup::kill_after_last_turns(int tries, bool tool_less) {
  for (int attempt = 0; attempt <= tries; ++attempt) {
    SCOPED_TRACE("start " + std::to_string(attempt));
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    const std::string writer = start(session, params("Write", request_id(2 * attempt), true));
    ASSERT_FALSE(writer.empty());
    EXPECT_EQ(outcome_of(session, writer, "call_w"), "succeeded");
    if (attempt == tries) {
      ASSERT_TRUE(session.event_of(writer, "run.finished")) << session.program().stderr_text();
      session.program().close_input();
      EXPECT_EQ(session.program().wait_exit(), 0);
      break;
    }
    // The run whose end is cut short: the writer, whose tools hold their cleanup, or one without
    // tools (while the writer's end may still be under way).
    std::string ending = writer;
    std::int64_t last_turn = 2;
    if (tool_less) {
      ending = start(session, params("Hello", request_id(2 * attempt + 1), false));
      ASSERT_FALSE(ending.empty());
      last_turn = 1;
    }
    ASSERT_TRUE(session.read_until([&](const json::Value& line) {
      const auto* event = line.as_object().if_contains("event");
      return event != nullptr && event->at("run_id") == json::Value(ending) &&
             event->at("kind") == json::Value("turn.completed") &&
             event->at("data").at("turn") == json::Value(last_turn);
    })) << session.program().stderr_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 5));
    session.program().kill();
  }
  // Every run is settled, and none of them holds anything for its cleanup.
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM runs WHERE status NOT IN "
                                          "('completed','failed','cancelled','interrupted')"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(stored_rows(data.path(), "SELECT invocation_id FROM invocation_resource_holds WHERE invocation_id "
                                          "LIKE 'process-cleanup:%' OR invocation_id LIKE 'tool-cleanup:%'"),
            std::vector<std::string>{});
}

}  // namespace restart_cleanup
}  // namespace
}  // namespace kovra::e2e
