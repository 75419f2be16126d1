// Events published outside the engine's journal: the row first, then the line, and a process
// that cannot make an event durable ends rather than run on.

#include <gtest/gtest.h>

#include "kovra/runtime/store/activity_records.hpp"
#include "kovra/runtime/store/activity_words.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using namespace model_port::testing;
using RecordWork = std::function<Result<void>(store::Store::Locked&, store::EventFeed&)>;

// Runs `record` as one job of a runner whose events leave as lines, as the services' runner does.
Result<void> in_line_job(store::Store& store, store::JobKind kind, RecordWork record) {
  // The deleter does nothing because the caller owns the store. That is sound only because the
  // next call waits for the job, so the shared pointer is not needed after the store has gone.
  auto shared = std::shared_ptr<store::Store>(&store, [](store::Store*) {});
  return store::run_job_and_wait(line_jobs(shared, {}), kind, std::move(record));
}

// The job's result is dropped because publish_event reports no failure to its caller: an event
// that cannot be stored is handled inside it. The lambda may capture by reference since the helper
// waits for the job.
void publish_in_job(store::Store& store, std::string_view kind, std::string_view conversation_id,
                    std::string_view run_id, json::Value data) {
  (void)in_line_job(store, store::JobKind::plain, [&](store::Store::Locked& locked, store::EventFeed& feed) {
    publish_event(locked, feed, kind, conversation_id, run_id, data);
    return ok();
  });
}

// Publishes two events and compares the captured lines with the stored rows. The nested keys are
// written b before a, so sorting on either path would break the expected text.
TEST(RunHostEvents, LinesMatchTheirRows) {
  TempDir dir;
  LineCapture lines(dir / "stdout");
  auto store = open_state(dir / "state.sqlite");
  publish_in_job(store, "studio.changed", "", "",
                 json::Object{{"studio", "s"}, {"nested", json::Object{{"b", 1}, {"a", 2}}}});
  publish_in_job(store, "model.snapshot", "c", "r-1", json::Value(nullptr));
  const auto out = lines.lines();
  ASSERT_EQ(out.size(), 2u);
  // The store is locked only after both jobs have finished, because a job works on the locked
  // store itself.
  auto locked = lock_for_test(store);
  const auto rows =
      rows_of(locked.connection(), "SELECT id, sequence, conversation_id, run_id, payload FROM runtime_events");
  ASSERT_EQ(rows.size(), 2u);
  // The id is generated, so it is taken from the row and put into the expected line. A match
  // proves that row and line carry the same id.
  const auto id = rows[0].substr(0, 36);
  EXPECT_EQ(out[0],
            R"({"event":{"protocol_version":3,"id":")" + id +
                R"(","sequence":1,"kind":"studio.changed","conversation_id":"","run_id":"","data":{"studio":"s",)"
                R"("nested":{"b":1,"a":2}}}})");
  // The columns are joined with a bar: id, sequence 1, an empty conversation, an empty run and the
  // payload, which gives "|1|||" between id and payload.
  EXPECT_EQ(rows[0], id + R"(|1|||{"studio":"s","nested":{"b":1,"a":2}})");
  EXPECT_NE(rows[1].substr(0, 36), id);
}

// The failure is tested twice: first in a child process that really exits, then in this process
// with a hook in place of the exit, so that the captured output can be read.
TEST(RunHostEvents, AnEventThatCannotBeStoredEndsTheProcessWithoutALine) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  {
    auto locked = lock_for_test(store);
    // Without its table the insert must fail. The block releases the lock before a job needs the
    // store.
    ASSERT_TRUE(locked.connection().exec("DROP TABLE runtime_events"));
  }
  // The closing _exit(0) is reached only if publishing returns, so an event lost in silence gives
  // the wrong status and fails the test.
  EXPECT_EXIT(
      {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        rpc::redirect_output_for_tests(null_fd, [] { ::_exit(3); });
        publish_in_job(store, "studio.changed", "", "", json::Object{});
        ::_exit(0);
      },
      ::testing::ExitedWithCode(store::kEventInsertFailedStatus), "");
  LineCapture lines(dir / "stdout");
  bool failed = false;
  store::on_insert_failure_for_tests([&] { failed = true; });
  publish_in_job(store, "studio.changed", "", "", json::Object{});
  // The hook refers to the local variable failed, so it is removed before that variable goes out
  // of scope.
  store::on_insert_failure_for_tests({});
  EXPECT_TRUE(failed);
  EXPECT_TRUE(lines.lines().empty());
}

// Each recorder runs as one transaction job and must leave one activity row and one
// snapshot.changed line. A null row in the table means that the expected title is worked out in
// the loop.
TEST(RunHostEvents, ActivityTitlesComeFromTheirSource) {
  struct Case {
    const char* name;
    RecordWork record;
    const char* row;  // kind|title|activity
  };
  const std::vector<Case> cases = {
      {"given title",
       [](store::Store::Locked& s, store::EventFeed& f) {
         return record_activity(s, f, "c", "r-1", "user", "Chờ bạn phản hồi", std::nullopt);
       },
       "user|Chờ bạn phản hồi|<null>"},
      {"no activity reads as thinking and stores none",
       [](store::Store::Locked& s, store::EventFeed& f) {
         return record_tool_activity(s, f, "c", "r-1", "model", std::nullopt, std::nullopt);
       },
       nullptr},
      {"an unknown run phrase gives an empty title",
       [](store::Store::Locked& s, store::EventFeed& f) {
         return record_run_string_activity(s, f, "c", "r-1", "wait", "no_such_phrase", "display");
       },
       "wait||<null>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LineCapture lines(dir / "stdout");
    auto store = open_state(dir / "state.sqlite");
    seed_run(store);
    ASSERT_TRUE(in_line_job(store, store::JobKind::transaction, c.record));
    auto locked = lock_for_test(store);
    // In SQL, joining text with NULL gives NULL, so COALESCE keeps a missing activity from
    // blanking the whole row.
    const auto rows = rows_of(locked.connection(),
                              "SELECT kind || '|' || title || '|' || COALESCE(activity,'<null>') FROM activities");
    ASSERT_EQ(rows.size(), 1u);
    if (c.row != nullptr) {
      EXPECT_EQ(rows[0], c.row);
    } else {
      // The title is taken from the same function that words activities, so the test does not
      // repeat the phrase.
      agent_types::activity::Activity thinking = agent_types::activity::Activity::thinking();
      EXPECT_EQ(rows[0], "model|" + store::activity_words::sentence(thinking) + "|<null>");
    }
    const auto out = lines.lines();
    ASSERT_EQ(out.size(), 1u);
    // The comparison stops where the activity's generated id begins.
    EXPECT_NE(
        out[0].find(R"("kind":"snapshot.changed","conversation_id":"c","run_id":"r-1","data":{"activity":{"id":")"),
        std::string::npos);
  }
  // A database failure is returned and announces nothing.
  TempDir dir;
  LineCapture lines(dir / "stdout");
  auto store = open_state(dir / "state.sqlite");
  // This store is not seeded and the run does not exist, so the record fails. The job hands the
  // error back and no line leaves.
  EXPECT_FALSE(in_line_job(store, store::JobKind::transaction, [](store::Store::Locked& s, store::EventFeed& f) {
    return record_activity(s, f, "c", "r-missing", "user", "x", std::nullopt);
  }));
  EXPECT_TRUE(lines.lines().empty());
}

}  // namespace
}  // namespace kovra::runtime::run_host
