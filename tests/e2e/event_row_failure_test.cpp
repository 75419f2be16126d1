// A state database that refuses a write, shown over stdio with a trigger installed between two
// starts: an event row that cannot be stored ends the runtime with status 74 and no line of that
// event, whatever its kind; an activity row that cannot be stored fails only the model call that
// recorded it, whose `model.failed` still says how the call failed, and the runtime goes on.

#include <gtest/gtest.h>

#include "e2e/run_session.hpp"

namespace kovra::e2e::event_rows {
namespace {

using kovra::testing::FakeProvider;
using kovra::testing::FakeReply;
using kovra::testing::RecordedRequest;

FakeReply scripted(const RecordedRequest& request) {
  if (request.body.find("conversation_title") != std::string::npos) {
    return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Greeting\"})"}));
  }
  return FakeReply::events(answer_frames("resp_hi", {"Hello there."}));
}

std::string refusing(std::string_view table, std::string_view kind) {
  return "CREATE TRIGGER refuse_row BEFORE INSERT ON " + std::string(table) + " WHEN NEW.kind='" + std::string(kind) +
         "' BEGIN SELECT RAISE(ABORT,'database or disk is full'); END";
}

const json::Object* event_of(const json::Value& line) {
  const auto* event = line.is_object() ? line.as_object().if_contains("event") : nullptr;
  return event != nullptr ? &event->as_object() : nullptr;
}

TEST(EventRowFailure, AnEventRowThatCannotBeStoredEndsTheRuntimeWhateverItsKind) {
  struct Case {
    const char* name;
    std::string trigger;
    std::string kind;  // the event kind refused, empty when only an activity row is
  };
  const std::vector<Case> cases = {
      {"run.started", refusing("runtime_events", "run.started"), "run.started"},
      {"snapshot.changed", refusing("runtime_events", "snapshot.changed"), "snapshot.changed"},
      {"conversation.changed", refusing("runtime_events", "conversation.changed"), "conversation.changed"},
      {"the answer's activity row", refusing("activities", "answer"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider provider;
    TempDir data;
    for (int i = 0; i < 4; ++i) provider.push(scripted);
    {
      RunSession first(data.path(), provider);
      ASSERT_TRUE(first.ready()) << first.program().stderr_text();
      first.program().close_input();
      ASSERT_TRUE(first.program().wait_exit());
    }
    ASSERT_TRUE(change_stored(data.path(), c.trigger));

    RunSession session(data.path(), provider);
    ASSERT_TRUE(session.ready()) << session.program().stderr_text();
    const auto params = RunSession::start_params("Hi", std::string(kFirstRequest));
    ASSERT_TRUE(session.program().send(request("hi", "run.start", params)));
    if (!c.kind.empty()) {
      session.read_until([](const json::Value&) { return false; });
      EXPECT_EQ(session.program().wait_exit(), std::optional<int>(74)) << session.program().stderr_text();
      for (const auto& line : session.lines_seen()) {
        const auto* event = event_of(line);
        EXPECT_TRUE(event == nullptr || event->at("kind") != json::Value(c.kind)) << json::to_string(line);
      }
      continue;
    }
    auto reply = session.reply_to("hi");
    ASSERT_TRUE(reply && reply->as_object().contains("result")) << session.program().stderr_text();
    const std::string run_id(reply->at("result").at("run_id").as_string());
    auto failed = session.event_of(run_id, "model.failed");
    ASSERT_TRUE(failed) << session.program().stderr_text();
    EXPECT_EQ(failed->at("event").at("data"), json::Value(json::Object{{"kind", "connection"}}))
        << json::to_string(*failed);
    ASSERT_TRUE(session.event_of(run_id, "run.finished")) << session.program().stderr_text();
    // The runtime goes on: it still answers, and ends as asked.
    auto read = session.call("events.list", json::Object{{"after", 0}});
    EXPECT_TRUE(read && read->as_object().contains("result")) << session.program().stderr_text();
    session.program().close_input();
    EXPECT_EQ(session.program().wait_exit(), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace kovra::e2e::event_rows
