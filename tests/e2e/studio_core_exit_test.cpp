// A Studio core killed from outside, against the installed runtime with the core in the real
// worker under the sandbox: once the runtime sees its worker gone, its server leaves the catalog,
// the page is told the core stopped, and every later call is answered, by a core started again,
// never with an unknown outcome.

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/studio_core_wire.hpp"
#include "support/process_state.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {
namespace core_exit {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using namespace std::chrono_literals;

// A worker core with one store and one read action.
fs::path pack_counter(const fs::path& scratch) {
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.counter","name":{"en":"Counter"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})");
  files.emplace("core/core.js",
                R"js(var __kovraStudioModule={default:{factory:s=>({"notes.count":{title:"Đếm",effect:"read",)js"
                R"js(run:()=>s.stores.notes.get("SELECT count(*) AS n FROM notes")}})}};)js"
                "\n");
  files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  ts::write_folder(scratch / "counter", files);
  const fs::path file = scratch / "counter.qxstudio";
  const auto packed =
      ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch / "counter").string(), file.string()});
  EXPECT_EQ(packed.status, 0) << packed.out;
  return file;
}

json::Object count_call(const std::string& id) {
  return json::Object{{"id", id}, {"action", "notes.count"}, {"arguments", json::Object{}}};
}

std::string status_of(const json::Value& reply) {
  const auto* result = reply.is_object() ? reply.as_object().if_contains("result") : nullptr;
  if (result == nullptr) return "no result: " + json::to_string(reply);
  return std::string(result->at("status").as_string());
}

// The installed runtime with the counter package installed: `id` is its Studio's, `running` the
// folder its core runs from.
class StudioCoreExitE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wire.initialised());
    const auto installed =
        wire.call("studio.package.install", json::Object{{"path", pack_counter(scratch.path()).string()}});
    ASSERT_TRUE(installed.as_object().contains("result")) << json::to_string(installed);
    id = std::string(result_of(installed).at("studio").at("id").as_string());
    running = (data.path() / "studios" / id).string();
  }

  TempDir data;
  TempDir scratch;
  StudioCoreWire wire{data.path(), {}, KOVRA_INSTALLED_RUNTIME};
  std::string id;
  std::string running;
};

TEST_F(StudioCoreExitE2E, AKilledCoreIsForgottenAndEveryLaterCallIsAnsweredByANewOne) {

  const auto counted = wire.call("studio.core.invoke", count_call(id));
  ASSERT_EQ(status_of(counted), "completed") << json::to_string(counted);
  EXPECT_EQ(json::to_string(result_of(counted).at("data").at("structuredContent")), R"({"n":0})");
  // The sandbox and the worker inside it both name the install's folder.
  const auto pids = processes_naming(running);
  ASSERT_GE(pids.size(), 2u);
  wire.forget_events();
  for (const int pid : pids) ::kill(pid, SIGKILL);
  ASSERT_TRUE(comes_true_within(20s, [&] { return processes_naming(running).empty(); }));

  // Killing the sandbox's first process ends the rest of it a moment later, so only the runtime's
  // own word says the worker holding the pipe is gone; a call handed over before that may truly
  // have reached it.
  const auto stopped = wire.await_event("studio.core.changed", 20s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(json::to_string(stopped->at("data")), R"({"id":")" + id + R"(","running":false,"reason":"exited"})");

  // Asked at once, the core is either started again, or the call never left.
  const auto at_once = wire.call("studio.core.invoke", count_call(id));
  const std::string first = status_of(at_once);
  if (first != "completed") {
    ASSERT_EQ(first, "failed") << json::to_string(at_once);
    EXPECT_EQ(result_of(at_once).at("executed"), json::Value(false)) << json::to_string(at_once);
  }

  for (int i = 0; i < 10; ++i) {
    const auto later = wire.call("studio.core.invoke", count_call(id));
    EXPECT_EQ(status_of(later), "completed") << i << ": " << json::to_string(later);
  }
  const auto tools = wire.call("studio.tools", json::Object{{"id", id}});
  ASSERT_TRUE(tools.as_object().contains("result")) << json::to_string(tools);
  EXPECT_EQ(result_of(tools).at("tools").as_array().size(), 1u);
  // One new core answers them all.
  EXPECT_EQ(wire.events_like("studio.core.changed", R"({"id":")" + id + R"(","running":true})"), 2u);
  EXPECT_EQ(wire.events_like("studio.core.changed", R"({"id":")" + id + R"(","running":false,"reason":"exited"})"), 1u);
  EXPECT_FALSE(processes_naming(running).empty());
}

// Signals every process of the install's core: the sandbox and the worker inside it.
std::vector<int> kill_core(const std::string& running, int signal = SIGKILL) {
  const auto pids = processes_naming(running);
  for (const int pid : pids) ::kill(pid, signal);
  return pids;
}

// Signals the core and returns once each thread of it is in a state `done` tells of. A process
// signalled but not yet run again still takes what reaches its input (the kernel completes a read
// that finds data before the signal lands), so until then a call may be taken by a core that never
// answers, which only an unknown outcome tells truly.
template <typename Done>
void signal_core_and_wait(const std::string& running, int signal, Done done) {
  const auto pids = kill_core(running, signal);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const auto all_done = [&] {
    for (const int pid : pids) {
      if (!done(pid)) return false;
    }
    return true;
  };
  while (!all_done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the core did not take signal " << signal;
    std::this_thread::sleep_for(100us);
  }
}

void kill_core_and_wait(const std::string& running) {
  signal_core_and_wait(running, SIGKILL, kovra::testing::threads_ended);
}

// A call that meets a core that has just died is answered by a new core, or as never run: the
// runtime cannot yet know of the death, the bytes may sit unread in the dead core's pipe, the
// catalog may be dropping it. Each delay is met several times, as the moment the runtime sees the
// end varies.
TEST_F(StudioCoreExitE2E, ACallMeetingACoreJustKilledIsAnsweredAsNotRun) {
  // A claim of the core begins a new run of its restarts, so each kill below is its first.
  const auto fresh_core = [&] {
    wire.call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}});
    const auto counted = wire.call("studio.core.invoke", count_call(id));
    return status_of(counted) == "completed" && processes_naming(running).size() >= 2;
  };
  const auto started = [&] {
    return wire.events_like("studio.core.changed", R"({"id":")" + id + R"(","running":true})");
  };

  int not_run = 0;
  for (int round = 0; round < 5; ++round) {
    for (const int delay_ms : {0, 1, 2, 5}) {
      SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(delay_ms) + " ms");
      ASSERT_TRUE(fresh_core());
      const std::size_t starts = started();
      ASSERT_NO_FATAL_FAILURE(kill_core_and_wait(running));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      const auto met = wire.call("studio.core.invoke", count_call(id));
      const std::string status = status_of(met);
      if (status == "completed") {
        // Only a core started after the kill can have answered.
        EXPECT_EQ(started(), starts + 1) << json::to_string(met);
      } else {
        EXPECT_EQ(status, "failed") << json::to_string(met);
        EXPECT_EQ(json::to_string(result_of(met)), R"({"status":"failed","isError":true,"executed":false,)"
                                                   R"("code":"mcp_connection_closed"})");
        ++not_run;
      }
      const auto next = wire.call("studio.core.invoke", count_call(id));
      EXPECT_EQ(status_of(next), "completed") << json::to_string(next);
    }
  }
  RecordProperty("calls_not_run", not_run);

  // A call whose bytes a core never read before it died: the core stopped, the call handed over,
  // then the core killed.
  ASSERT_TRUE(fresh_core());
  ASSERT_NO_FATAL_FAILURE(signal_core_and_wait(running, SIGSTOP, kovra::testing::threads_stopped));
  const std::string held = wire.send("studio.core.invoke", count_call(id));
  std::this_thread::sleep_for(300ms);
  kill_core(running);
  const auto unread = wire.await_reply(held, 20s);
  ASSERT_TRUE(unread);
  EXPECT_EQ(json::to_string(result_of(*unread)), R"({"status":"failed","isError":true,"executed":false,)"
                                                 R"("code":"mcp_connection_closed"})");
  const auto after = wire.call("studio.core.invoke", count_call(id));
  EXPECT_EQ(status_of(after), "completed") << json::to_string(after);

  // That core died young: killed again, it waits out its back-off, and the refusal says why.
  ASSERT_GE(processes_naming(running).size(), 2u);
  wire.forget_events();
  kill_core(running);
  ASSERT_TRUE(wire.await_event("studio.core.changed", 20s));
  const auto refused = wire.call("studio.core.invoke", count_call(id));
  const auto* error = refused.as_object().if_contains("error");
  ASSERT_NE(error, nullptr) << json::to_string(refused);
  const std::string message(error->at("message").as_string());
  EXPECT_TRUE(message.starts_with("studio_core_unstable: ") && message.ends_with(".")) << message;
  EXPECT_GT(message.size(), std::string_view("studio_core_unstable: ").size() + 20) << message;
}

// A call sent while the killed core is still going down (its processes not yet ended, the runtime
// not yet told) is answered by its own record like any call that meets a death: run by a core
// started again, never run, or unknown where the dying core may have read it. The core is never
// "unavailable" in between, as if it were no Studio's.
TEST_F(StudioCoreExitE2E, ACallSentAsTheCoreIsKilledIsAnsweredByItsOwnRecord) {
  const auto fresh_core = [&] {
    wire.call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}});
    const auto counted = wire.call("studio.core.invoke", count_call(id));
    return status_of(counted) == "completed" && processes_naming(running).size() >= 2;
  };
  std::map<std::string, int> outcomes;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(fresh_core());
    kill_core(running);
    if (round % 2 == 1) std::this_thread::sleep_for(1ms);
    const auto met = wire.call("studio.core.invoke", count_call(id));
    ASSERT_TRUE(met.as_object().contains("result")) << json::to_string(met);
    const std::string status = status_of(met);
    ++outcomes[status];
    if (status == "failed") {
      EXPECT_EQ(json::to_string(result_of(met)), R"({"status":"failed","isError":true,"executed":false,)"
                                                 R"("code":"mcp_connection_closed"})");
    } else if (status == "uncertain") {
      EXPECT_EQ(result_of(met).at("code"), json::Value("mcp_transport_outcome_unknown")) << json::to_string(met);
    } else {
      EXPECT_EQ(status, "completed") << json::to_string(met);
    }
    const auto next = wire.call("studio.core.invoke", count_call(id));
    EXPECT_EQ(status_of(next), "completed") << json::to_string(next);
  }
  for (const auto& [status, count] : outcomes) RecordProperty("calls_" + status, count);
}

// A worker that ends after its reply (an action stuck past its deadline where no interrupt
// reaches; here a core whose live data keeps its memory full, which ends it the same way and at
// once) says so, and the runtime answers that call once the worker is gone: the call the page
// sends at once after the answer runs on a new core, and the mark never reaches the page.
TEST_F(StudioCoreExitE2E, TheCallSentAtOnceAfterAWorkersLastReplyRunsOnANewCore) {
  auto files = ts::minimal_studio(
      R"({"contract":1,"id":"com.example.ending","name":{"en":"Ending"},"version":"1.0.0",)"
      R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
      R"("core":{"kind":"worker","entry":"core/core.js","protocol":"mcp-stdio"},"actions":"core",)"
      R"("stores":[{"key":"notes","kind":"sqlite","migrations":"migrations/notes"}]})");
  files.emplace("core/core.js",
                R"js(var __kovraStudioModule={default:{factory:s=>({"notes.count":{title:"Đếm",effect:"read",)js"
                R"js(run:()=>s.stores.notes.get("SELECT count(*) AS n FROM notes")},)js"
                R"js("kept.fill":{title:"Đầy",effect:"read",)js"
                R"js(run:()=>{globalThis.kept=[];for(;;)kept.push(new ArrayBuffer(4096))}}})}};)js"
                "\n");
  files.emplace("migrations/notes/0001_init.sql", "CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT);\n");
  ts::write_folder(scratch.path() / "ending", files);
  const fs::path package = scratch.path() / "ending.qxstudio";
  ASSERT_EQ(ts::capture_program({KOVRA_RUNTIME_PROGRAM, "--pack-studio", (scratch.path() / "ending").string(),
                                 package.string()})
                .status,
            0);
  const auto installed = wire.call("studio.package.install", json::Object{{"path", package.string()}});
  ASSERT_TRUE(installed.as_object().contains("result")) << json::to_string(installed);
  const std::string ending(result_of(installed).at("studio").at("id").as_string());
  const auto call = [&](const std::string& action) {
    return wire.call("studio.core.invoke",
                     json::Object{{"id", ending}, {"action", action}, {"arguments", json::Object{}}});
  };

  const auto filled = call("kept.fill");
  ASSERT_EQ(status_of(filled), "failed") << json::to_string(filled);
  EXPECT_EQ(json::to_string(result_of(filled).at("data")),
            R"({"content":[{"type":"text","text":"out of memory"}],"isError":true})");
  const auto next = call("notes.count");
  EXPECT_EQ(status_of(next), "completed") << json::to_string(next);
  EXPECT_EQ(wire.events_like("studio.core.changed", R"({"id":")" + ending + R"(","running":true})"), 2u);
}

}  // namespace core_exit
}  // namespace
}  // namespace kovra::e2e
