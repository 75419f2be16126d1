// A state database that refuses a write, shown over stdio with a trigger installed between two
// starts: an event row that cannot be stored ends the runtime with status 74 and no line of that
// event, whatever its kind, once it said why on stderr and in its log; an activity row that cannot
// be stored fails only the model call that recorded it, whose `model.failed` still says how the
// call failed, and the runtime goes on. A disk that fills while a run waits for its model ends the
// installed runtime the same way, saying why.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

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

std::string runtime_log(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "logs" / "runtime.log");
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The log's records of a store failure's exit, and the stderr lines that say why, with the
// operation's text and SQLite's message.
std::size_t matches(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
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
      const std::string stderr_text = session.program().stderr_text();
      EXPECT_EQ(matches(stderr_text, std::regex("kovra-agent-runtime: stopping: event row " + c.kind +
                                                " failed: database or disk is full\n")),
                1u)
          << stderr_text;
      EXPECT_EQ(
          matches(runtime_log(data.path()),
                  std::regex(R"("level":"ERROR","fields":\{"event":"store_failure_exit","operation":"event row )" +
                             c.kind + R"(","error":"database or disk is full","status":74\})")),
          1u)
          << runtime_log(data.path());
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

// The reproduction of a person's full disk, on the installed program: one turn completes; the disk
// fills (the test tree's hook fails every database write with SQLITE_FULL from the moment its file
// appears) while the next run waits for its model's answer; the answer comes. The runtime ends
// with status 74, and first says why, in one line on stderr and one record of its log (whose
// folder still has room), each naming the operation and SQLite's message.
TEST(EventRowFailure, ADiskThatFillsDuringARunEndsTheRuntimeSayingWhy) {
  TempDir root;
  const auto data_dir = root.path() / "state";
  const auto full = root.path() / "disk-full";
  FakeProvider provider;
  auto answers = std::make_shared<int>(0);
  provider.otherwise([answers](const RecordedRequest& request) {
    if (request.body.find("conversation_title") != std::string::npos) {
      return FakeReply::events(answer_frames("resp_title", {R"({\"title\":\"Greeting\"})"}));
    }
    auto reply = FakeReply::events(answer_frames("resp_" + std::to_string(*answers), {"Hello there."}));
    // The second run's answer waits until the test lets it go.
    if ((*answers)++ > 0) reply.body.front().held = true;
    return reply;
  });
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                                      std::vector<std::string>{"KOVRA_TEST_SQL_FULL=" + full.string()},
                                                      installed_runtime_program(KOVRA_INSTALLED)),
                     data_dir, provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  const auto first = session.start("Hi", std::string(kFirstRequest));
  ASSERT_TRUE(first);
  const auto finished = session.event_of(*first, "run.finished");
  ASSERT_TRUE(finished) << session.program().stderr_text();
  ASSERT_EQ(finished->at("event").at("data").at("status"), json::Value("completed"));

  const auto second = session.start("And again", std::string(kSecondRequest));
  ASSERT_TRUE(second) << session.program().stderr_text();
  // The run's model request has come (its body holds the prompt): the disk fills, then it is answered.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto asked = [&] {
    for (const auto& request : provider.requests()) {
      if (request.body.find("And again") != std::string::npos) return true;
    }
    return false;
  };
  while (!asked() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(asked());
  { std::ofstream(full).put('x'); }
  provider.release();

  session.read_until([](const json::Value&) { return false; });
  EXPECT_EQ(session.program().wait_exit(60s), std::optional<int>(74)) << session.program().stderr_text();
  const std::string stderr_text = session.program().stderr_text();
  EXPECT_EQ(
      matches(stderr_text, std::regex("kovra-agent-runtime: stopping: [^\n]+ failed: database or disk is full\n")), 1u)
      << stderr_text;
  const std::string log = runtime_log(data_dir);
  EXPECT_EQ(matches(log, std::regex(R"("level":"ERROR","fields":\{"event":"store_failure_exit","operation":"[^"]+",)"
                                    R"("error":"database or disk is full","status":74\})")),
            1u)
      << log;
}

// A full disk when a run is asked for: the refusal carries SQLite's message, and the runtime goes on.
TEST(EventRowFailure, ARunStartOnAFullDiskIsRefusedWithSQLitesMessage) {
  TempDir root;
  const auto full = root.path() / "disk-full";
  FakeProvider provider;
  provider.otherwise(scripted);
  RunSession session(std::make_unique<RuntimeProcess>(std::vector<std::string>{},
                                                      std::vector<std::string>{"KOVRA_TEST_SQL_FULL=" + full.string()},
                                                      installed_runtime_program(KOVRA_INSTALLED)),
                     root.path() / "state", provider);
  ASSERT_TRUE(session.ready()) << session.program().stderr_text();
  { std::ofstream(full).put('x'); }
  const auto params = RunSession::start_params("Hi", std::string(kFirstRequest));
  ASSERT_TRUE(session.program().send(request("hi", "run.start", params)));
  const auto reply = session.reply_to("hi");
  ASSERT_TRUE(reply) << session.program().stderr_text();
  ASSERT_TRUE(reply->as_object().contains("error")) << json::to_string(*reply);
  EXPECT_NE(json::to_string(reply->at("error")).find("database or disk is full"), std::string::npos)
      << json::to_string(*reply);
  std::filesystem::remove(full);
  auto read = session.call("events.list", json::Object{{"after", 0}});
  EXPECT_TRUE(read && read->as_object().contains("result")) << session.program().stderr_text();
  session.program().close_input();
  EXPECT_EQ(session.program().wait_exit(), std::optional<int>(0)) << session.program().stderr_text();
}

}  // namespace
}  // namespace kovra::e2e::event_rows
