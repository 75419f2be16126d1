// Every run that starts ends on the wire, a helper's as the person's own: a helper that reports,
// the same helper's next run for a message its parent sent it while idle, a helper run the person
// cancels and one resumed after a kill each have one `run.finished` line for their `run.started`
// line, and the state database one stored `run.finished` per stored `run.started`. A helper's
// `run.started` carries the execution record a person's run carries.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "e2e/run_session.hpp"
#include "kovra/agent_core/resume_prompt.hpp"

namespace kovra::e2e::helper_runs_end {
namespace {

using agent_core::kResumePrompt;
using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kParent = "Split the inventory between helpers";
constexpr std::string_view kCounterTask = "COUNTER-TASK count the boxes";
constexpr std::string_view kSleeperTask = "SLEEPER-TASK wait for the truck";
constexpr std::string_view kSurveyTask = "SURVEY-TASK walk the aisles";
constexpr std::string_view kMore = "MORE-WORK count the crates too";
constexpr std::string_view kFirstDone = "COUNTER-FIRST-DONE";
constexpr std::string_view kSecondDone = "COUNTER-SECOND-DONE";

FakeReply stalling(const std::string& id) {
  const auto frames = answer_frames(id, {"Working "});
  auto reply = FakeReply::events({frames[0], frames[1]});
  reply.ending = FakeReply::Ending::stall;
  return reply;
}

FakeReply spawning(const std::string& call_id, std::string_view name, std::string_view task) {
  return call_reply(call_id, "agent_spawn", json::Object{{"name", name}, {"task", task}});
}

// The parent starts three helpers, then sends the counter more work once it has its first report.
// The counter answers at once, the sleeper never does, the surveyor stalls until it is resumed.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return answer_reply("resp_title", R"({\"title\":\"Inventory\"})");
  if (has(body, kParent)) {
    if (!call_output(body, "call_counter")) return spawning("call_counter", "counter", kCounterTask);
    if (!call_output(body, "call_sleeper")) return spawning("call_sleeper", "sleeper", kSleeperTask);
    if (!call_output(body, "call_survey")) return spawning("call_survey", "surveyor", kSurveyTask);
    if (has(body, kFirstDone) && !call_output(body, "call_more")) {
      return call_reply("call_more", "agent_message", json::Object{{"to", "counter"}, {"text", kMore}});
    }
    return answer_reply("resp_parent", "Noted.");
  }
  if (has(body, kCounterTask)) return answer_reply("resp_counter", has(body, kMore) ? kSecondDone : kFirstDone);
  if (has(body, kSurveyTask) && has(body, kResumePrompt)) return answer_reply("resp_survey", "Aisles walked.");
  return stalling("resp_stall");
}

// How many `run.started` and `run.finished` lines a session read of each run, by run id.
struct Lines {
  std::map<std::string, int> started;
  std::map<std::string, int> finished;
  std::map<std::string, json::Value> start_data;
  std::map<std::string, std::string> conversation;
};

Lines lines_of(const RunSession& session) {
  Lines out;
  for (const auto& event : session.events_seen()) {
    const std::string run(event.at("run_id").as_string());
    const auto& kind = event.at("kind");
    if (kind == json::Value("run.started")) {
      ++out.started[run];
      out.start_data[run] = event.at("data");
      out.conversation[run] = std::string(event.at("conversation_id").as_string());
    }
    if (kind == json::Value("run.finished")) ++out.finished[run];
  }
  return out;
}

class HelperRunsEnd : public ::testing::Test {
 protected:
  json::Value call(RunSession& session, std::string_view method, json::Object params) {
    auto reply = session.call(method, std::move(params));
    if (!reply || !reply->as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << (reply ? json::to_string(*reply) : session.program().stderr_text());
      return nullptr;
    }
    return reply->at("result");
  }

  // Reads lines until `done` holds, at most 30 s.
  bool until(RunSession& session, const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      session.read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(150));
    }
    return done();
  }

  // Whether the provider was asked by a helper whose request carries every text.
  bool asked(std::initializer_list<std::string_view> texts) const {
    for (const auto& sent : provider.requests()) {
      bool all = !has(sent.body, kParent);
      for (auto text : texts) all = all && has(sent.body, text);
      if (all) return true;
    }
    return false;
  }

  // The parent conversation's read once its runs are over and it has read `count` reports.
  bool parent_settled(RunSession& session, const std::string& parent, std::size_t count) {
    return until(session, [&] {
      const json::Value read = call(session, "conversation.get", {{"id", parent}});
      if (read.is_null()) return false;
      for (const auto& run : read.at("runs").as_array()) {
        const auto status = run.at("status").as_string();
        if (status == "running" || status == "queued" || status == "waiting_runtime") return false;
      }
      std::size_t read_reports = 0;
      for (const auto& report : read.at("agent_reports").as_array()) {
        read_reports += report.at("read") == json::Value(true);
      }
      return read_reports == count;
    });
  }

  // The session ids of the parent's helpers, by name.
  std::map<std::string, std::string> helpers(RunSession& session, const std::string& parent) {
    std::map<std::string, std::string> out;
    const json::Value read = call(session, "conversation.get", {{"id", parent}});
    if (read.is_null()) return out;
    for (const auto& card : read.at("agents").as_array()) {
      out[std::string(card.at("name").as_string())] = std::string(card.at("session_id").as_string());
    }
    return out;
  }

  // Every run a session announced the start of has had one end announced, but `open`; and each
  // helper's start carries its execution record.
  void expect_each_start_ended(const RunSession& session, const std::set<std::string>& open) {
    const Lines lines = lines_of(session);
    for (const auto& [run, count] : lines.started) {
      SCOPED_TRACE(run);
      EXPECT_EQ(count, 1);
      const auto finished = lines.finished.find(run);
      EXPECT_EQ(finished == lines.finished.end() ? 0 : finished->second, open.contains(run) ? 0 : 1);
      const auto& data = lines.start_data.at(run);
      ASSERT_TRUE(data.is_object() && data.as_object().contains("run")) << json::to_string(data);
      EXPECT_EQ(data.at("run").at("id"), json::Value(run)) << json::to_string(data);
      EXPECT_EQ(data.at("conversation").at("id"), json::Value(lines.conversation.at(run))) << json::to_string(data);
    }
    for (const auto& [run, count] : lines.finished) EXPECT_TRUE(lines.started.contains(run)) << run;
  }

  FakeProvider provider;
  TempDir data;
};

TEST_F(HelperRunsEnd, EveryHelperRunThatStartsEndsOnTheWire) {
  for (int i = 0; i < 40; ++i) provider.push(scripted);
  std::string parent;
  std::string surveyor;
  std::string surveyor_run;
  {
    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    auto params = RunSession::start_params(std::string(kParent), std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    auto started = session.start(params);
    ASSERT_TRUE(started) << session.program().stderr_text();
    parent = std::string(started->at("conversation_id").as_string());

    // The counter reported twice (the second time from the run the message started while it was
    // idle); the sleeper and the surveyor are asking the model.
    ASSERT_TRUE(parent_settled(session, parent, 2)) << session.program().stderr_text();
    ASSERT_TRUE(until(session, [&] { return asked({kSleeperTask}) && asked({kSurveyTask}); }));
    const auto names = helpers(session, parent);
    ASSERT_EQ(names.size(), 3u);
    surveyor = names.at("surveyor");

    // The person cancels the sleeper's run.
    std::string sleeper_run;
    for (const auto& [run, conversation] : lines_of(session).conversation) {
      if (conversation == names.at("sleeper")) sleeper_run = run;
      if (conversation == surveyor) surveyor_run = run;
    }
    ASSERT_FALSE(sleeper_run.empty());
    ASSERT_FALSE(surveyor_run.empty());
    const json::Value cancelling = call(session, "run.cancel", {{"run_id", sleeper_run}});
    EXPECT_EQ(cancelling, json::Value(json::Object{{"cancelling", true}})) << json::to_string(cancelling);
    ASSERT_TRUE(until(session, [&] { return lines_of(session).finished.contains(sleeper_run); }))
        << session.program().stderr_text();
    for (const auto& event : session.events_seen()) {
      if (event.at("run_id") != json::Value(sleeper_run) || event.at("kind") != json::Value("run.finished")) continue;
      EXPECT_EQ(event.at("data").at("status"), json::Value("cancelled")) << json::to_string(json::Value(event));
      EXPECT_EQ(event.at("data").at("reason"), json::Value("user_stop")) << json::to_string(json::Value(event));
    }
    const auto counter = names.at("counter");
    int counter_runs = 0;
    for (const auto& [run, conversation] : lines_of(session).conversation) counter_runs += conversation == counter;
    EXPECT_EQ(counter_runs, 2);
    // Only the surveyor's run is still going when the runtime is killed.
    expect_each_start_ended(session, {surveyor_run});
    session.program().kill();
  }

  RunSession second(data.path(), provider);
  ASSERT_TRUE(second.ready()) << second.program().stderr_text();
  // The surveyor goes on with its task in a new run, which reports; the parent reads the report.
  ASSERT_TRUE(parent_settled(second, parent, 3)) << second.program().stderr_text();
  std::string resumed;
  ASSERT_TRUE(until(second, [&] {
    for (const auto& [run, conversation] : lines_of(second).conversation) {
      if (conversation == surveyor && lines_of(second).finished.contains(run)) resumed = run;
    }
    return !resumed.empty();
  })) << second.program().stderr_text();
  EXPECT_NE(resumed, surveyor_run);
  expect_each_start_ended(second, {});
  second.program().close_input();
  ASSERT_TRUE(second.program().wait_exit());

  // Stored: every run was announced as it started, and has one end announced.
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM runs r WHERE (SELECT count(*) FROM runtime_events e WHERE "
                                     "e.run_id=r.id AND e.kind='run.started')<>1 OR (SELECT count(*) FROM "
                                     "runtime_events e WHERE e.run_id=r.id AND e.kind='run.finished')<>1"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(stored_rows(data.path(),
                        "SELECT count(*) FROM runs r JOIN agent_links l ON l.child_session=r.conversation_id"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM runs_unannounced"), std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kovra::e2e::helper_runs_end
