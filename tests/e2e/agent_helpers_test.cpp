// Helpers over stdio as a person delegating work expects them: a helper that has reported takes
// the next task its parent sends (each of its runs announced as a helper's), one cut by a crash
// goes on with its task after the restart (its interruption never reaches the parent), and only a
// helper whose parent conversation has no run left cannot start, which its parent is told.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"
#include "kovra/agent_core/resume_prompt.hpp"

namespace kovra::e2e::agent_helpers {
namespace {

using agent_core::kResumePrompt;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kParent = "Delegate the zebra work";
constexpr std::string_view kTask = "zebra task";
constexpr std::string_view kMore = "MORE-WORK count the stripes";
constexpr std::string_view kFirstDone = "ZEBRA-FIRST-DONE";
constexpr std::string_view kSecondDone = "ZEBRA-SECOND-DONE";
constexpr std::string_view kOrphan = "ORPHAN-NOTE";

// Whether a request is the parent's: only the parent's conversation holds its prompt.
bool from_parent(const std::string& body) { return has(body, kParent) && !has(body, "conversation_title"); }

// The parent spawns w1; once it has read w1's report it sends w1 more work, and it ends when it
// has read the second report. The helper answers each task at once.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return answer_reply("resp_title", R"({\"title\":\"Zebras\"})");
  if (from_parent(body)) {
    if (has(body, kSecondDone)) return answer_reply("resp_parent_end", "Both reports read.");
    if (has(body, kFirstDone) && !call_output(body, "call_more")) {
      return call_reply("call_more", "agent_message", json::Object{{"to", "w1"}, {"text", kMore}});
    }
    if (!call_output(body, "call_w1")) {
      return call_reply("call_w1", "agent_spawn", json::Object{{"name", "w1"}, {"task", kTask}});
    }
    return answer_reply("resp_parent_wait", "Waiting for w1.");
  }
  if (has(body, kMore)) return answer_reply("resp_w1_second", kSecondDone);
  return answer_reply("resp_w1_first", kFirstDone);
}

// The parent spawns w1 and ends its turn; w1's first answer stalls after its first piece, and a
// request of w1 that carries the resume prompt answers at once.
FakeReply scripted_stall(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return answer_reply("resp_title", R"({\"title\":\"Zebras\"})");
  if (from_parent(body)) {
    if (!call_output(body, "call_w1")) {
      return call_reply("call_w1", "agent_spawn", json::Object{{"name", "w1"}, {"task", kTask}});
    }
    return answer_reply("resp_parent", "Noted.");
  }
  if (has(body, kResumePrompt)) return answer_reply("resp_w1_resumed", kFirstDone);
  const auto frames = answer_frames("resp_w1_stall", {"Counting "});
  auto reply = FakeReply::events({frames[0], frames[1]});
  reply.ending = FakeReply::Ending::stall;
  return reply;
}

const json::Object* event_of_kind(const json::Value& line, std::string_view kind) {
  const auto* event = line.is_object() ? line.as_object().if_contains("event") : nullptr;
  if (event == nullptr || event->at("kind") != json::Value(kind)) return nullptr;
  return &event->as_object();
}

// The helper's model requests, in the order the provider received them: each carries its task.
std::vector<std::string> helper_requests(const FakeProvider& provider) {
  std::vector<std::string> out;
  for (const auto& sent : provider.requests()) {
    if (has(sent.body, kTask) && !from_parent(sent.body) && !has(sent.body, "conversation_title")) {
      out.push_back(sent.body);
    }
  }
  return out;
}

class AgentHelpers : public ::testing::Test {
 protected:
  static json::Object parent_params() {
    auto params = RunSession::start_params(std::string(kParent), std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    return params;
  }

  json::Value call(RunSession& session, std::string_view method, json::Object params) {
    auto reply = session.call(method, std::move(params));
    if (!reply || !reply->as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << (reply ? json::to_string(*reply) : session.program().stderr_text());
      return nullptr;
    }
    return reply->at("result");
  }

  // The parent's read once `done` holds for it, reading lines meanwhile; null after 30 s.
  json::Value read_when(RunSession& session, const std::string& parent,
                        const std::function<bool(const json::Value&)>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      json::Value read = call(session, "conversation.get", {{"id", parent}});
      if (read.is_null()) return read;
      if (done(read)) return read;
      session.read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(150));
    }
    return nullptr;
  }

  static bool runs_over(const json::Value& read) {
    for (const auto& run : read.at("runs").as_array()) {
      const auto status = run.at("status").as_string();
      if (status == "running" || status == "queued" || status == "waiting_runtime") return false;
    }
    return true;
  }

  static bool all_read(const json::Value& read, std::size_t count) {
    const auto& reports = read.at("agent_reports").as_array();
    if (reports.size() != count) return false;
    for (const auto& report : reports) {
      if (report.at("read") != json::Value(true)) return false;
    }
    return true;
  }

  FakeProvider provider;
  TempDir data;
};

TEST_F(AgentHelpers, AnIdleHelperTakesTheNextTaskItsParentSends) {
  for (int i = 0; i < 30; ++i) provider.push(scripted);
  std::string parent;
  std::string helper;
  {
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    auto started = session.start(parent_params());
    ASSERT_TRUE(started) << session.program().stderr_text();
    parent = std::string(started->at("conversation_id").as_string());

    // Both reports reach the parent, which has read them once its runs are over.
    const json::Value read =
        read_when(session, parent, [](const json::Value& r) { return runs_over(r) && all_read(r, 2); });
    ASSERT_FALSE(read.is_null()) << session.program().stderr_text();
    for (const auto& report : read.at("agent_reports").as_array()) {
      EXPECT_EQ(report.at("name"), json::Value("w1")) << json::to_string(report);
      EXPECT_EQ(report.at("status"), json::Value("completed")) << json::to_string(report);
    }
    ASSERT_EQ(read.at("agents").as_array().size(), 1u) << json::to_string(read);
    helper = std::string(read.at("agents").at(0).at("session_id").as_string());

    // The message found w1 idle and started its next run, which read the message.
    std::optional<json::Value> sent;
    for (const auto& request : provider.requests()) {
      if (auto output = call_output(request.body, "call_more")) sent = output;
    }
    ASSERT_TRUE(sent) << session.program().stderr_text();
    EXPECT_EQ(sent->at("outcome"), json::Value("succeeded")) << json::to_string(*sent);
    EXPECT_EQ(sent->at("data").at("delivery"), json::Value("next_run")) << json::to_string(*sent);
    const auto asked = helper_requests(provider);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_TRUE(has(asked[0], kTask));
    EXPECT_FALSE(has(asked[0], kMore));
    EXPECT_TRUE(has(asked[1], kMore));
    EXPECT_TRUE(has(asked[1], kFirstDone)) << "the next run lost what the helper already did";
    // Each of w1's runs is a helper's from its start, its first included.
    std::vector<json::Value> kinds;
    for (const auto& event : session.events_seen()) {
      if (event.at("kind") != json::Value("run.started")) continue;
      const auto& run = event.at("data").at("run");
      if (run.at("conversation_id") == json::Value(helper)) kinds.push_back(run.at("agent_kind"));
    }
    EXPECT_EQ(kinds, (std::vector<json::Value>{json::Value("helper"), json::Value("helper")}));
    session.program().close_input();
    ASSERT_TRUE(session.program().wait_exit());
  }

  // A message waits for w1 while its parent conversation has no run left (its runs are moved out
  // of it): w1 cannot take a grant from it, fails the message and reports that.
  ASSERT_TRUE(change_stored(data.path(), "INSERT INTO agent_inbox(id,child_session,text,mode,state) VALUES("
                                         "'orphan-1','" + helper + "','" + std::string(kOrphan) +
                                         "','follow_up','pending')"));
  ASSERT_TRUE(change_stored(data.path(),
                            "UPDATE runs SET conversation_id='moved-away' WHERE conversation_id='" + parent + "'"));
  {
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    std::optional<json::Object> report;
    session.seen_or_read_until([&](const json::Value& line) {
      if (const auto* event = event_of_kind(line, "agent.reported")) report = event->at("data").as_object();
      return report.has_value();
    });
    ASSERT_TRUE(report) << session.program().stderr_text();
    EXPECT_EQ(report->at("status"), json::Value("failed")) << json::to_string(json::Value(*report));
    EXPECT_EQ(report->at("error"), json::Value("agent_grant_unavailable")) << json::to_string(json::Value(*report));
    EXPECT_EQ(report->at("text"), json::Value("1 message(s) to this agent could not start a run."));
    session.program().close_input();
    ASSERT_TRUE(session.program().wait_exit());
  }
  for (const auto& body : helper_requests(provider)) EXPECT_FALSE(has(body, kOrphan));
  EXPECT_EQ(stored_rows(data.path(), "SELECT state FROM agent_inbox WHERE id='orphan-1'"),
            std::vector<std::string>{"failed"});
}

TEST_F(AgentHelpers, AHelperCutByACrashGoesOnAfterTheRestart) {
  for (int i = 0; i < 20; ++i) provider.push(scripted_stall);
  std::string parent;
  {
    RunSession first(data.path(), provider);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    auto started = first.start_until_child_streams(parent_params());
    ASSERT_TRUE(started) << first.program().stderr_text();
    parent = std::string(started->at("conversation_id").as_string());
    first.program().kill();
  }
  ASSERT_EQ(helper_requests(provider).size(), 1u);

  RunSession second(data.path(), provider);
  ASSERT_TRUE(second.ready()) << second.program().stderr_text();
  // The helper goes on with its task in a new run, which the parent reads the report of.
  const json::Value read =
      read_when(second, parent, [](const json::Value& r) { return runs_over(r) && all_read(r, 1); });
  ASSERT_FALSE(read.is_null()) << second.program().stderr_text();
  const auto asked = helper_requests(provider);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(has(asked[1], kResumePrompt));
  EXPECT_TRUE(has(asked[1], kTask));
  const auto& report = read.at("agent_reports").at(0);
  EXPECT_EQ(report.at("status"), json::Value("completed")) << json::to_string(report);
  EXPECT_EQ(read.at("agents").at(0).at("state"), json::Value("idle")) << json::to_string(read);
  for (const auto& event : second.events_seen()) {
    if (event.at("kind") != json::Value("agent.reported")) continue;
    EXPECT_NE(event.at("data").at("status"), json::Value("interrupted")) << json::to_string(json::Value(event));
  }
  second.program().close_input();
  ASSERT_TRUE(second.program().wait_exit());

  // The resume run carries its own request id and names the run it continues; the interruption's
  // report was withdrawn, never delivered.
  const std::string of_helper = " FROM runs r JOIN agent_links l ON l.child_session=r.conversation_id ORDER BY r.rowid";
  const auto ids = stored_rows(data.path(), "SELECT r.id" + of_helper);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(stored_rows(data.path(), "SELECT r.status, r.client_request_id" + of_helper).at(1),
            "completed|resume:" + ids[0]);
  EXPECT_EQ(stored_rows(data.path(), "SELECT r.status" + of_helper).at(0), "interrupted");
  EXPECT_EQ(stored_rows(data.path(), "SELECT delivery FROM agent_reports WHERE json_extract(payload,'$.status')="
                                     "'interrupted'"),
            std::vector<std::string>{"withdrawn"});
}

}  // namespace
}  // namespace kovra::e2e::agent_helpers
