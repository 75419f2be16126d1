// A parent's messages to its children over stdio: to a child that runs, the message joins its run;
// to an idle one, it waits in the inbox and starts the child's next run. The person stops a helper
// (its report stays silent) and forks the parent (runs copied, no events).

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"

namespace kovra::e2e::agent_messages {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

constexpr std::string_view kParent = "Coordinate the pal and the sleeper";
constexpr std::string_view kLater = "Tell the pal one more thing";
constexpr std::string_view kPalMark = "PAL-TASK";
constexpr std::string_view kSleeperMark = "SLEEPER-TASK";
constexpr std::string_view kSteer = "STEER-NOTE look at the changelog too";
constexpr std::string_view kFollow = "FOLLOW-NOTE and sign it";

// The parent starts the pal and the sleeper and steers the running pal; later it sends the idle pal
// a follow-up. The pal's first answer is held until the test lets it go; the sleeper never ends.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  if (has(body, "conversation_title")) return answer_reply("resp_title", R"({\"title\":\"Coordination\"})");
  if (has(body, kParent)) {
    if (has(body, kLater) && !call_output(body, "call_follow")) {
      return call_reply("call_follow", "agent_message",
                     json::Object{{"to", "pal"}, {"text", kFollow}, {"mode", "follow_up"}});
    }
    if (!call_output(body, "call_pal")) {
      return call_reply("call_pal", "agent_spawn",
                     json::Object{{"name", "pal"}, {"task", std::string(kPalMark) + " draft the notes"},
                                  {"kind", "conversation"}});
    }
    if (!call_output(body, "call_sleeper")) {
      return call_reply(
          "call_sleeper", "agent_spawn",
          json::Object{{"name", "sleeper"}, {"task", std::string(kSleeperMark) + " wait"}, {"kind", "helper"}});
    }
    if (!call_output(body, "call_steer")) {
      return call_reply("call_steer", "agent_message",
                        json::Object{{"to", "pal"}, {"text", kSteer}, {"mode", "steer"}});
    }
    return answer_reply("resp_parent", "Coordinated.");
  }
  if (has(body, kSleeperMark)) {
    const auto frames = answer_frames("resp_sleep", {"Zzz "});
    auto reply = FakeReply::events({frames[0], frames[1]});
    reply.ending = FakeReply::Ending::stall;
    return reply;
  }
  if (has(body, kPalMark)) {
    if (has(body, kFollow)) return answer_reply("resp_pal3", "Signed.");
    if (has(body, kSteer)) return answer_reply("resp_pal2", "Changelog checked.");
    auto reply = answer_reply("resp_pal1", "Drafted.");
    reply.body.back().held = true;
    return reply;
  }
  return FakeReply::text(500, "{}");
}

class AgentMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 30; ++i) provider.push(scripted);
    session = std::make_unique<RunSession>(data.path(), provider);
    ASSERT_TRUE(session->ready()) << session->program().stderr_text();
  }

  json::Value call(std::string_view method, json::Object params) {
    auto reply = session->call(method, std::move(params));
    if (!reply || !reply->as_object().contains("result")) {
      ADD_FAILURE() << method << ": " << (reply ? json::to_string(*reply) : session->program().stderr_text());
      return nullptr;
    }
    return reply->at("result");
  }

  // Waits (reading lines) until the provider saw a request of a child (not of the parent, which
  // wrote these texts itself) that carries every text.
  bool requested(std::initializer_list<std::string_view> texts) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& sent : provider.requests()) {
        bool all = !has(sent.body, kParent);
        for (auto text : texts) all = all && has(sent.body, text);
        if (all) return true;
      }
      session->read_until([](const json::Value&) { return true; }, std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string state_of(const std::string& parent, std::string_view name) {
    const json::Value read = call("conversation.get", {{"id", parent}});
    if (read.is_null()) return "<none>";
    for (const auto& card : read.at("agents").as_array()) {
      if (card.at("name") == json::Value(name)) return std::string(card.at("state").as_string());
    }
    return "<none>";
  }

  bool becomes(const std::string& parent, std::string_view name, std::string_view state) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (state_of(parent, name) == state) return true;
      session->read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(150));
    }
    return false;
  }

  // Whether the run finished: its event may already have been read while waiting for something else.
  bool finished(const std::string& run_id) {
    for (const auto& event : session->events_seen()) {
      const auto* run = event.if_contains("run_id");
      const auto* kind = event.if_contains("kind");
      if (run != nullptr && *run == json::Value(run_id) && kind != nullptr && *kind == json::Value("run.finished")) {
        return true;
      }
    }
    return session->event_of(run_id, "run.finished").has_value();
  }

  // Whether the parent has no live run within 20 s: a report of a child starts a run of the parent
  // of its own, and a person's start meanwhile is refused as busy.
  bool no_live_run(const std::string& parent) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      const json::Value read = call("conversation.get", {{"id", parent}});
      if (!read.is_null() && runs_over(read)) return true;
      session->read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(150));
    }
    return false;
  }

  // Whether none of a conversation read's runs is live.
  static bool runs_over(const json::Value& read) {
    for (const auto& run : read.at("runs").as_array()) {
      const auto status = run.at("status").as_string();
      if (status == "running" || status == "queued" || status == "waiting_runtime") return false;
    }
    return true;
  }

  // The parent's read once it has no live run and has read every report sent to it.
  json::Value settled(const std::string& parent) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      json::Value read = call("conversation.get", {{"id", parent}});
      if (read.is_null() || std::chrono::steady_clock::now() > end) return read;
      bool quiet = !read.at("agent_reports").as_array().empty();
      for (const auto& report : read.at("agent_reports").as_array())
        quiet = quiet && report.at("read") == json::Value(true);
      if (quiet && runs_over(read)) return read;
      session->read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(150));
    }
  }

  FakeProvider provider;
  TempDir data;
  std::unique_ptr<RunSession> session;
};

TEST_F(AgentMessages, MessagesReachRunningAndIdleChildrenStopAndForkAsThePersonExpects) {
  auto params = RunSession::start_params(std::string(kParent), std::string(kFirstRequest));
  params["settings"].as_object()["supports_tools"] = true;
  auto started = session->start(params);
  ASSERT_TRUE(started) << session->program().stderr_text();
  const std::string parent(started->at("conversation_id").as_string());
  ASSERT_TRUE(finished(std::string(started->at("run_id").as_string())));

  // The steer went into the pal's running run; once its held answer ends, its next turn reads it.
  std::optional<json::Value> steered;
  for (const auto& sent : provider.requests()) {
    if (auto output = call_output(sent.body, "call_steer")) steered = output;
  }
  ASSERT_TRUE(steered) << session->program().stderr_text();
  EXPECT_EQ(steered->at("outcome"), json::Value("succeeded")) << json::to_string(*steered);
  provider.release();
  EXPECT_TRUE(requested({kPalMark, kSteer}));
  ASSERT_TRUE(becomes(parent, "pal", "idle"));

  // The person stops the sleeper: it is cancelled, and its report stays silent.
  std::string sleeper;
  const json::Value cards = call("conversation.get", {{"id", parent}});
  for (const auto& card : cards.at("agents").as_array()) {
    if (card.at("name") == json::Value("sleeper")) sleeper = std::string(card.at("session_id").as_string());
  }
  ASSERT_FALSE(sleeper.empty());
  const json::Value stopped = call("agent.stop", {{"conversation_id", sleeper}});
  ASSERT_FALSE(stopped.is_null());
  ASSERT_TRUE(becomes(parent, "sleeper", "cancelled"));

  // A follow-up to the idle pal waits in its inbox and starts its next run, which reads it.
  auto later = RunSession::start_params(std::string(kLater), std::string(kSecondRequest));
  later["conversation_id"] = parent;
  later["settings"].as_object()["supports_tools"] = true;
  ASSERT_TRUE(no_live_run(parent));
  auto again = session->start(later);
  ASSERT_TRUE(again) << session->program().stderr_text();
  EXPECT_TRUE(requested({kPalMark, kFollow}));
  ASSERT_TRUE(finished(std::string(again->at("run_id").as_string())));
  ASSERT_TRUE(becomes(parent, "pal", "idle"));
  // The pal answers a message with a report, which the parent reads in a run of its own; the fork
  // below is made once that run is over.
  const json::Value read = settled(parent);
  for (const auto& report : read.at("agent_reports").as_array()) {
    EXPECT_NE(report.at("name"), json::Value("sleeper")) << json::to_string(report);
  }

  // A fork of the parent copies its runs under fork request ids, with no events of their own.
  const json::Value fork = call("conversation.fork", {{"id", parent}});
  ASSERT_FALSE(fork.is_null());
  const std::string copy(fork.at("conversation_id").as_string());
  session->program().close_input();
  ASSERT_TRUE(session->program().wait_exit());

  const auto pal_runs = stored_rows(data.path(),
                                    "SELECT r.client_request_id FROM runs r JOIN agent_links l ON "
                                    "l.child_session=r.conversation_id WHERE l.name='pal' ORDER BY r.rowid");
  ASSERT_GE(pal_runs.size(), 2u);
  EXPECT_EQ(pal_runs.back().rfind("messages:", 0), 0u) << pal_runs.back();
  EXPECT_EQ(stored_rows(data.path(), "SELECT i.state FROM agent_inbox i JOIN agent_links l ON "
                                     "l.child_session=i.child_session WHERE l.name='pal' ORDER BY i.rowid"),
            (std::vector<std::string>{"queued", "taken"}));
  EXPECT_EQ(stored_rows(data.path(),
                        "SELECT a.delivery FROM agent_reports a JOIN agent_links l ON "
                        "l.child_session=json_extract(a.payload,'$.child_session') WHERE l.name='sleeper'"),
            std::vector<std::string>{"silent"});

  const auto source_runs = stored_rows(data.path(), "SELECT id FROM runs WHERE conversation_id='" + parent +
                                                        "' ORDER BY rowid");
  const auto copied = stored_rows(data.path(), "SELECT client_request_id FROM runs WHERE conversation_id='" + copy +
                                                   "' ORDER BY rowid");
  ASSERT_EQ(copied.size(), source_runs.size());
  for (std::size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i], "fork:" + copy + ":" + source_runs[i]);
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM runtime_events WHERE conversation_id='" + copy +
                                         "' AND kind<>'conversation.changed'"),
            std::vector<std::string>{"0"});
}

}  // namespace
}  // namespace kovra::e2e::agent_messages
