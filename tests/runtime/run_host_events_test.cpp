// Events published outside a journal transaction: the row first, then the line, and a process
// that cannot make an event durable ends rather than run on.

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/activity_records.hpp"
#include "kovra/runtime/activity_words.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using namespace model_port::testing;

TEST(RunHostEvents, LinesMatchTheirRows) {
  TempDir dir;
  LineCapture lines(dir / "stdout");
  auto store = open_state(dir / "state.sqlite");
  publish_event(store, "studio.changed", "", "", json::Object{{"studio", "s"}, {"nested", json::Object{{"b", 1}, {"a", 2}}}});
  publish_event(store, "model.snapshot", "c", "r-1", json::Value(nullptr));
  const auto out = lines.lines();
  ASSERT_EQ(out.size(), 2u);
  auto locked = store.lock();
  const auto rows = rows_of(locked.connection(), "SELECT id, sequence, conversation_id, run_id, payload FROM runtime_events");
  ASSERT_EQ(rows.size(), 2u);
  const auto id = rows[0].substr(0, 36);
  EXPECT_EQ(out[0], R"({"event":{"protocol_version":3,"id":")" + id +
                        R"(","sequence":1,"kind":"studio.changed","conversation_id":"","run_id":"","data":{"studio":"s","nested":{"b":1,"a":2}}}})");
  EXPECT_EQ(rows[0], id + R"(|1|||{"studio":"s","nested":{"b":1,"a":2}})");
  EXPECT_NE(rows[1].substr(0, 36), id);
}

TEST(RunHostEvents, AnEventThatCannotBeStoredEndsTheProcessWithoutALine) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  {
    auto locked = store.lock();
    ASSERT_TRUE(locked.connection().exec("DROP TABLE runtime_events"));
  }
  EXPECT_EXIT(
      {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        rpc::redirect_output_for_tests(null_fd, [] { ::_exit(3); });
        publish_event(store, "studio.changed", "", "", json::Object{});
        ::_exit(0);
      },
      ::testing::ExitedWithCode(kEventInsertFailedStatus), "");
  LineCapture lines(dir / "stdout");
  bool failed = false;
  on_insert_failure_for_tests([&] { failed = true; });
  publish_event(store, "studio.changed", "", "", json::Object{});
  on_insert_failure_for_tests({});
  EXPECT_TRUE(failed);
  EXPECT_TRUE(lines.lines().empty());
}

TEST(RunHostEvents, ActivityTitlesComeFromTheirSource) {
  struct Case {
    const char* name;
    std::function<Result<void>(const store::Store&)> record;
    const char* row;  // kind|title|activity
  };
  const std::vector<Case> cases = {
      {"given title", [](const store::Store& s) { return record_activity(s, "c", "r-1", "user", "Chờ bạn phản hồi", std::nullopt); },
       "user|Chờ bạn phản hồi|<null>"},
      {"no activity reads as thinking and stores none",
       [](const store::Store& s) { return record_tool_activity(s, "c", "r-1", "model", std::nullopt, std::nullopt); },
       nullptr},
      {"an unknown run phrase gives an empty title",
       [](const store::Store& s) { return record_run_string_activity(s, "c", "r-1", "wait", "no_such_phrase", "display"); },
       "wait||<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LineCapture lines(dir / "stdout");
    auto store = open_state(dir / "state.sqlite");
    seed_run(store);
    ASSERT_TRUE(c.record(store));
    auto locked = store.lock();
    const auto rows = rows_of(locked.connection(), "SELECT kind || '|' || title || '|' || COALESCE(activity,'<null>') FROM activities");
    ASSERT_EQ(rows.size(), 1u);
    if (c.row != nullptr) {
      EXPECT_EQ(rows[0], c.row);
    } else {
      agent_types::activity::Activity thinking = agent_types::activity::Activity::thinking();
      EXPECT_EQ(rows[0], "model|" + activity_words::sentence(thinking) + "|<null>");
    }
    const auto out = lines.lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].find(R"("kind":"snapshot.changed","conversation_id":"c","run_id":"r-1","data":{"activity":{"id":")"),
              std::string::npos);
  }
  // A database failure is returned and announces nothing.
  TempDir dir;
  LineCapture lines(dir / "stdout");
  auto store = open_state(dir / "state.sqlite");
  EXPECT_FALSE(record_activity(store, "c", "r-missing", "user", "x", std::nullopt));
  EXPECT_TRUE(lines.lines().empty());
}

}  // namespace
}  // namespace kovra::runtime::run_host
