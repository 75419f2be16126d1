// The remote bookkeeping methods over stdio, as the desktop app may send them: receipts of relayed
// commands admitted once and settled once, the hosting grant stored in its effective form and the
// asks it bounds, a relayed run held to its command's scope, a relayed rename under its revision,
// and a receipt that survives a kill -9 right after its admission.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/remote_desktop.hpp"
#include "e2e/run_session.hpp"

namespace kovra::e2e::remote_methods {
namespace {

using kovra::testing::FakeProvider;

json::Value parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

std::string call(RunSession& session, std::string_view method, std::string_view params) {
  return outcome(session.call(method, parse(params)));
}

const std::string kUuid = "3f0c7f5e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";

std::string command(const std::string& id, const std::string& revision = "4", const std::string& title = "x") {
  return R"({"version":1,"command_id":")" + id +
         R"(","kind":"conversation.rename","conversation_id":null,"expected_revision":0,"grant_revision":)" +
         revision + R"(,"payload":{"title":")" + title + R"("}})";
}

std::string admit(const std::string& command, const std::string& expires = "2099-01-01T00:00:00Z") {
  return R"({"command":)" + command + R"(,"expires_at":")" + expires + R"("})";
}

// Hosting on under a full-access grant at revision 4, as enabling leaves it.
const std::string kConfigure =
    R"({"enabled":true,"configuration":{"grant":{"version":3,"revision":1,"mode":"full_access",)"
    R"("mcp_tools":["github.search"]},"grant_revision":4}})";

TEST(RemoteMethodsE2E, ReceiptsAreAdmittedOnceAndSettledOnce) {
  FakeProvider provider;
  TempDir data;
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  EXPECT_EQ(call(session, "remote.admit", admit(command(kUuid))), "error RUNTIME_ERROR: remote_disabled");
  ASSERT_NE(call(session, "remote.configure", kConfigure).find(R"("enabled":true)"), std::string::npos);

  const std::string accepted =
      R"({"command_id":")" + kUuid + R"(","status":"accepted","result":null,"error":null})";
  const std::string fresh_id = "4f0c7f5e-8a4b-4c1d-9e2f-0a1b2c3d4e5f";
  struct Case {
    std::string method;
    std::string params;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"remote.admit", admit(command(kUuid)), R"({"fresh":true})"},
      {"remote.admit", admit(command(kUuid)), R"({"fresh":false,"receipt":)" + accepted + "}"},
      {"remote.admit", admit(command(kUuid, "4", "y")), "error RUNTIME_ERROR: remote_command_conflict"},
      {"remote.lookup", R"({"command":)" + command(kUuid, "4", "y") + "}",
       "error RUNTIME_ERROR: remote_command_conflict"},
      {"remote.admit", admit(command(fresh_id), "2001-01-01T00:00:00Z"), "error RUNTIME_ERROR: remote_command_expired"},
      {"remote.admit", admit(command(fresh_id, "5")), "error RUNTIME_ERROR: remote_grant_changed"},
      {"remote.lookup", R"({"command":)" + command(fresh_id) + "}", "null"},
      // A rejection drops the result; a final receipt is answered as it stands.
      {"remote.finish", R"({"command_id":")" + kUuid + R"(","result":{"id":"c"},"error":"no"})",
       R"({"command_id":")" + kUuid + R"(","status":"rejected","result":null,"error":"no"})"},
      {"remote.finish", R"({"command_id":")" + kUuid + R"(","result":{"id":"c"}})",
       R"({"command_id":")" + kUuid + R"(","status":"rejected","result":null,"error":"no"})"},
      {"remote.finish", R"({"command_id":")" + fresh_id + R"(","result":{"id":"c"}})",
       "error RUNTIME_ERROR: remote_command_unavailable"},
      {"remote.reconcile", R"({"command_id":")" + kUuid + R"("})", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(session, c.method, c.params), c.expected) << c.method << " " << c.params;
}

TEST(RemoteMethodsE2E, TheGrantIsStoredWidenedAndBoundsEveryAsk) {
  FakeProvider provider;
  TempDir data;
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  const auto configured = session.call("remote.configure", parse(kConfigure));
  ASSERT_TRUE(configured && configured->as_object().contains("result")) << outcome(configured);
  const auto& grant = configured->at("result").at("configuration").at("grant");
  EXPECT_EQ(grant.at("workspace"), json::Value("/"));
  EXPECT_EQ(grant.at("shell"), json::Value("host"));
  EXPECT_EQ(grant.at("network"), json::Value(true));

  const std::string folder = data.path().string();
  const auto ask = [](const std::string& permissions, const std::string& revision = "4",
                      const std::string& run = "") {
    return R"({"grant_revision":)" + revision + R"(,"permissions":{"version":3,"revision":1,)" + permissions + "}" +
           (run.empty() ? "" : R"(,"run_id":")" + run + R"(")") + "}";
  };
  struct Case {
    std::string params;
    std::string expected;  // a prefix of the outcome
  };
  const std::vector<Case> cases = {
      {ask(R"("mode":"scoped","workspace":"/anywhere","shell":"host")"),
       R"({"version":3,"revision":1,"mode":"scoped")"},
      {ask(R"("mode":"scoped","keep_preview":true)"), "error RUNTIME_ERROR: remote_grant_exceeded"},
      {ask(R"("mode":"scoped","mcp_tools":["github.delete"])"), "error RUNTIME_ERROR: remote_grant_exceeded"},
      {ask(R"("mode":"scoped","attachments":[{"path":")" + folder + R"(","name":"data","kind":"directory"}])"),
       "error RUNTIME_ERROR: remote_attachment_requires_import"},
      {ask(R"("mode":"scoped")", "3"), "error RUNTIME_ERROR: remote_grant_changed"},
      {ask(R"("mode":"scoped")", "4", "run-not-running"), "error RUNTIME_ERROR: remote_run_unavailable"},
  };
  for (const auto& c : cases) {
    const std::string answered = call(session, "remote.validate", c.params);
    EXPECT_EQ(answered.substr(0, c.expected.size()), c.expected) << c.params << " gave " << answered;
  }
  // A full-access ask comes back widened.
  const std::string widened = call(session, "remote.validate", ask(R"("mode":"full_access")"));
  EXPECT_NE(widened.find(R"("workspace":"/")"), std::string::npos) << widened;
  EXPECT_NE(widened.find(R"("shell":"host")"), std::string::npos) << widened;
}

// A run that a relayed command started keeps to what that command was admitted with: the hosting
// grant would allow full access, the run started supervised, so a grant change to full access is
// refused while one that stays supervised is queued.
TEST(RemoteMethodsE2E, ARunOfARelayedCommandKeepsToItsScope) {
  FakeProvider provider;
  TempDir data;
  std::atomic<bool> waiting{false};
  std::atomic<bool> release{false};
  provider.push([&](const kovra::testing::RecordedRequest&) {
    waiting = true;
    for (int i = 0; i < 600 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return kovra::testing::FakeReply::events(answer_frames("resp_1", {"Done."}));
  });
  provider.push(kovra::testing::FakeReply::events(answer_frames("resp_t", {R"({\"title\":\"Remote\"})"})));
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  ASSERT_NE(call(session, "remote.configure", kConfigure).find(R"("enabled":true)"), std::string::npos);
  const std::string send = R"({"version":1,"command_id":")" + kUuid +
                           R"(","kind":"conversation.create","conversation_id":null,"expected_revision":0,)"
                           R"("grant_revision":4,"payload":{"text":"Tidy"}})";
  ASSERT_EQ(call(session, "remote.admit", admit(send)), R"({"fresh":true})");
  auto started = session.start(RunSession::start_params("Tidy", kUuid));
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string run_id(started->at("run_id").as_string());
  for (int i = 0; i < 600 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(waiting);

  const auto grant = [&](const std::string& mode) {
    return R"({"run_id":")" + run_id + R"(","expected_revision":1,"permissions":{"version":3,"revision":2,)"
           R"("mode":")" + mode + R"(","origins":[],"desktop":false,"mcp_tools":[]}})";
  };
  EXPECT_EQ(call(session, "run.grant", grant("full_access")), "error RUNTIME_ERROR: remote_input_grant_exceeded");
  EXPECT_EQ(call(session, "run.grant", grant("supervised")), R"({"queued":true})");
  release = true;
  ASSERT_TRUE(session.event_of(run_id, "run.finished")) << session.program().stderr_text();
}

// A relayed rename applies under the revision it saw and changes the conversation as the desktop
// app sees it; one made with the same, now stale, revision is refused.
TEST(RemoteMethodsE2E, AMutationAppliesUnderTheRevisionItSaw) {
  FakeProvider provider;
  TempDir data;
  answer_runs(provider, 1);
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  ASSERT_NE(call(session, "remote.configure", kConfigure).find(R"("enabled":true)"), std::string::npos);
  auto started = session.start(RunSession::start_params("Tidy", kUuid));
  ASSERT_TRUE(started) << session.program().stderr_text();
  const std::string conversation(started->at("conversation_id").as_string());
  ASSERT_TRUE(session.event_of(std::string(started->at("run_id").as_string()), "run.finished"));
  // The title is written after the run and moves the revision: the rename has to see it first.
  const auto titled = [](const json::Value& line) {
    const auto* event = line.as_object().if_contains("event");
    return event != nullptr && event->at("kind") == json::Value("conversation.changed");
  };
  const auto& lines = session.lines_seen();
  if (std::none_of(lines.begin(), lines.end(), titled)) {
    ASSERT_TRUE(session.read_until(titled));
  }
  const auto revision = [&] {
    std::int64_t newest = 0;
    std::int64_t after = 0;
    for (;;) {
      const auto page = parse(call(session, "remote.outbox", R"({"after":)" + std::to_string(after) + "}"));
      if (!page.is_array() || page.as_array().empty()) return newest;
      for (const auto& entry : page.as_array()) {
        if (entry.at("conversation_id") == json::Value(conversation)) newest = entry.at("revision").as_int64();
        after = entry.at("sequence").as_int64();
      }
    }
  };
  const std::int64_t seen = revision();
  ASSERT_GT(seen, 0);
  const auto rename = [&](std::int64_t expected) {
    return R"({"command":{"version":1,"command_id":"4f0c7f5e-8a4b-4c1d-9e2f-0a1b2c3d4e5f",)"
           R"("kind":"conversation.rename","conversation_id":")" + conversation + R"(","expected_revision":)" +
           std::to_string(expected) + R"(,"grant_revision":4,"payload":{"title":"Renamed"}}})";
  };
  const std::string applied = call(session, "remote.mutate", rename(seen));
  EXPECT_EQ(applied.rfind("error", 0), std::string::npos) << applied;
  const auto got = session.call("conversation.get", json::Object{{"id", conversation}});
  ASSERT_TRUE(got && got->as_object().contains("result")) << outcome(got);
  EXPECT_NE(json::to_string(got->at("result")).find(R"("title":"Renamed")"), std::string::npos)
      << json::to_string(got->at("result"));
  EXPECT_GT(revision(), seen);
  EXPECT_EQ(call(session, "remote.mutate", rename(seen)), "error RUNTIME_ERROR: remote_revision_conflict");
}

TEST(RemoteMethodsE2E, AnAdmittedCommandOutlivesAKill) {
  FakeProvider provider;
  TempDir data;
  {
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    ASSERT_NE(call(session, "remote.configure", kConfigure).find(R"("enabled":true)"), std::string::npos);
    ASSERT_EQ(call(session, "remote.admit", admit(command(kUuid))), R"({"fresh":true})");
    session.program().kill();
  }
  RunSession session(data.path(), provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  EXPECT_EQ(call(session, "remote.lookup", R"({"command":)" + command(kUuid) + "}"),
            R"({"command_id":")" + kUuid + R"(","status":"accepted","result":null,"error":null})");
  // Nothing ran for it: there is nothing to reconcile, and it can be finished as uncertain.
  EXPECT_EQ(call(session, "remote.reconcile", R"({"command_id":")" + kUuid + R"("})"), "null");
  EXPECT_EQ(call(session, "remote.finish", R"({"command_id":")" + kUuid + R"(","uncertain":true})"),
            R"({"command_id":")" + kUuid +
                R"(","status":"uncertain","result":null,"error":"remote_outcome_requires_reconciliation"})");
  EXPECT_EQ(call(session, "remote.admit", admit(command(kUuid))).substr(0, 14), R"({"fresh":false)");
}

}  // namespace
}  // namespace kovra::e2e::remote_methods
