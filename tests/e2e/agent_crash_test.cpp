// A child conversation that was answering when the runtime was killed: the next start settles its
// run as interrupted, its card shows that, and its parent gets the interrupted report once and
// reads it; a further start reports nothing again.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"

namespace kovra::e2e::agent_crash {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

// The scripted provider tells the conversations apart by these texts alone, so each must appear in
// its own conversation's requests.
constexpr std::string_view kParent = "Hand the survey to a worker";
constexpr std::string_view kWorkerMark = "WORKER-TASK";

// The parent starts the worker and ends its turn; the worker's answer stalls after its first
// piece; every later request (the parent reading the report, titles) answers at once.
FakeReply scripted(const RecordedRequest& request) {
  const std::string& body = request.body;
  // The parent is tested before the worker because the parent wrote the worker's task itself: once
  // its history holds the spawn call, its body can carry both marks.
  if (has(body, kParent) && !has(body, "conversation_title")) {
    // The script keeps no state. Without an output for call_w in the body it asks for the spawn;
    // with one, including when the parent later reads the report, it answers "Noted."
    if (!call_output(body, "call_w")) {
      const json::Value spawn = json::Object{{"name", "worker"},
                                             {"task", std::string(kWorkerMark) + " survey the repository"},
                                             {"kind", "conversation"},
                                             {"report", true}};
      return FakeReply::events(call_frames("resp_spawn", {{"call_w", "agent_spawn", spawn}}));
    }
    return FakeReply::events(answer_frames("resp_parent", {"Noted."}));
  }
  if (has(body, kWorkerMark) && !has(body, "conversation_title")) {
    // Only the first two frames are sent and the reply then stalls, so the worker's run cannot
    // complete before the kill.
    const auto frames = answer_frames("resp_worker", {"Surveying "});
    auto reply = FakeReply::events({frames[0], frames[1]});
    reply.ending = FakeReply::Ending::stall;
    return reply;
  }
  return FakeReply::events(answer_frames("resp_other", {R"({\"title\":\"Survey\"})"}));
}

bool is_event(const json::Value& line, std::string_view kind) {
  const auto* event = line.is_object() ? line.as_object().if_contains("event") : nullptr;
  return event != nullptr && event->at("kind") == json::Value(kind);
}

// Gives null when the send fails, no reply comes or the reply is an error. Within one session n
// must differ between calls, since the reply is matched by request id.
json::Value read_of(RunSession& session, const std::string& id, int n) {
  const std::string request_id = "get-" + std::to_string(n);
  if (!session.program().send(request(request_id, "conversation.get", json::Object{{"id", id}}))) return nullptr;
  auto reply = session.reply_to(request_id);
  if (!reply || !reply->as_object().contains("result")) return nullptr;
  return reply->at("result");
}

TEST(AgentCrash, AKilledChildIsReportedInterruptedOnceAcrossRestarts) {
  FakeProvider provider;
  TempDir data;
  // The same function is queued for each request, so the order in which parent, worker and title
  // requests arrive does not matter.
  for (int i = 0; i < 20; ++i) provider.push(scripted);
  std::string parent;
  {
    RunSession first(data.path(), provider);
    ASSERT_TRUE(first.ready()) << first.program().stderr_text();
    auto params = RunSession::start_params(std::string(kParent), std::string(kFirstRequest));
    params["settings"].as_object()["supports_tools"] = true;
    auto started = first.start_until_child_streams(params);
    ASSERT_TRUE(started) << first.program().stderr_text();
    parent = std::string(started->at("conversation_id").as_string());
    // A kill, unlike the closed input used below, gives the program no chance to settle the live
    // run before the next start.
    first.program().kill();
  }

  // The next start settles the worker's run and the parent reads its report.
  std::string report_id;
  {
    RunSession second(data.path(), provider);
    ASSERT_TRUE(second.ready()) << second.program().stderr_text();
    // The event may already have been read while the session became ready, so lines seen earlier
    // count too.
    ASSERT_TRUE(second.seen_or_read_until([&](const json::Value& line) { return is_event(line, "agent.report_read"); }))
        << second.program().stderr_text();
    json::Value read;
    // Up to 50 reads with about 100 ms between them. The predicate never holds, so read_until just
    // takes in lines until its time is up; if the report stays unread, the checks below fail with
    // the last read.
    for (int n = 0; n < 50; ++n) {
      read = read_of(second, parent, n);
      ASSERT_FALSE(read.is_null());
      const auto& reports = read.at("agent_reports").as_array();
      if (reports.size() == 1 && reports[0].at("read") == json::Value(true)) break;
      second.read_until([](const json::Value&) { return false; }, std::chrono::milliseconds(100));
    }
    ASSERT_EQ(read.at("agents").as_array().size(), 1u) << json::to_string(read);
    EXPECT_EQ(read.at("agents").at(0).at("state"), json::Value("interrupted")) << json::to_string(read);
    EXPECT_TRUE(read.at("agents").at(0).at("step").is_null());
    ASSERT_EQ(read.at("agent_reports").as_array().size(), 1u) << json::to_string(read);
    const auto& report = read.at("agent_reports").at(0);
    EXPECT_EQ(report.at("status"), json::Value("interrupted")) << json::to_string(report);
    EXPECT_EQ(report.at("name"), json::Value("worker"));
    EXPECT_EQ(report.at("read"), json::Value(true));
    // Kept so that the third start can prove it is the same report, which a count of one alone
    // would not show.
    report_id = std::string(report.at("id").as_string());
    second.program().close_input();
    // The exit is awaited so that two programs never share the data directory.
    ASSERT_TRUE(second.program().wait_exit());
  }

  // A further start has nothing more to report.
  {
    RunSession third(data.path(), provider);
    ASSERT_TRUE(third.ready()) << third.program().stderr_text();
    // Absence can only be judged after a wait, so this listens for the full two seconds.
    third.read_until([](const json::Value&) { return false; }, std::chrono::seconds(2));
    for (const auto& event : third.events_seen()) {
      EXPECT_NE(event.at("kind"), json::Value("agent.reported")) << json::to_string(json::Value(event));
      // A new run would mean that the worker was resumed or the parent was woken again.
      EXPECT_NE(event.at("kind"), json::Value("run.started")) << json::to_string(json::Value(event));
    }
    const json::Value read = read_of(third, parent, 99);
    ASSERT_FALSE(read.is_null());
    ASSERT_EQ(read.at("agent_reports").as_array().size(), 1u) << json::to_string(read);
    EXPECT_EQ(read.at("agent_reports").at(0).at("id"), json::Value(report_id));
    EXPECT_EQ(read.at("agents").at(0).at("state"), json::Value("interrupted"));
    third.program().close_input();
    ASSERT_TRUE(third.program().wait_exit());
  }
  // Counts interrupted reports over the whole store, so one filed under another conversation would
  // show as well.
  EXPECT_EQ(stored_rows(data.path(), "SELECT count(*) FROM agent_reports WHERE json_extract(payload,'$.status')="
                                     "'interrupted'"),
            std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kovra::e2e::agent_crash
