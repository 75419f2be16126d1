// Deferred jobs: their writes wait in an open transaction and commit with the next job, and their
// events leave only after that commit, in sequence order, whatever the next job does.

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/base/sqlite_crypt.hpp"
#include "kovra/runtime/store/deferred_flush.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::store {
namespace {

using model_port::testing::LineCapture;
using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;
using Work = std::function<Result<void>(Store::Locked&, EventFeed&)>;

Work publish(std::string kind) {
  return [kind](Store::Locked& store, EventFeed& feed) -> Result<void> {
    KOVRA_TRY(const auto record, feed.publish(store, kind, "c", "r", json::Value(nullptr)));
    (void)record;
    return ok();
  };
}

Work failing(std::string kind) {
  return [kind](Store::Locked& store, EventFeed& feed) -> Result<void> {
    KOVRA_TRY(const auto record, feed.publish(store, kind, "c", "r", json::Value(nullptr)));
    (void)record;
    return Error::coded("refused");
  };
}

Work reading() {
  return [](Store::Locked& store, EventFeed&) -> Result<void> {
    KOVRA_TRY(const auto cursor, event_cursor(store));
    (void)cursor;
    return ok();
  };
}

// The kinds of the lines written so far, in their order.
std::vector<std::string> kinds_of(const LineCapture& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines.lines()) {
    auto value = json::parse(line);
    if (value) out.emplace_back(value->at("event").at("kind").as_string());
  }
  return out;
}

TEST(StoreGroupedCommit, DeferredWritesCommitWithTheNextJob) {
  struct Step {
    JobKind kind;
    Work work;
    bool succeeds;
    bool other_feed = false;  // through jobs whose feed is not the deferred writes' one
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;  // the kinds of the lines written, in order
    std::vector<std::string> rows;   // the kinds stored
    std::uint64_t syncs;             // of the steps and the flush, at most
  };
  const std::vector<Case> cases = {
      {"a transaction joins the deferred writes: one commit, lines in order",
       {{JobKind::deferred, publish("a"), true}, {JobKind::deferred, publish("b"), true},
        {JobKind::transaction, publish("c"), true}},
       {"a", "b", "c"},
       {"a", "b", "c"},
       1},
      {"a joined transaction that fails takes back only its own writes",
       {{JobKind::deferred, publish("a"), true}, {JobKind::transaction, failing("x"), false}},
       {"a"},
       {"a"},
       1},
      {"deferred work that fails leaves the earlier deferred writes",
       {{JobKind::deferred, publish("a"), true}, {JobKind::deferred, failing("x"), false},
        {JobKind::transaction, publish("c"), true}},
       {"a", "c"},
       {"a", "c"},
       1},
      {"a read lets the deferred writes commit before it",
       {{JobKind::deferred, publish("a"), true}, {JobKind::read, reading(), true}},
       {"a"},
       {"a"},
       1},
      {"a plain job runs after the deferred writes committed",
       {{JobKind::deferred, publish("a"), true}, {JobKind::plain, publish("p"), true}},
       {"a", "p"},
       {"a", "p"},
       2},
      {"a transaction of another feed lets them commit first: their lines still go first",
       {{JobKind::deferred, publish("a"), true}, {JobKind::transaction, publish("o"), true, true},
        {JobKind::deferred, publish("b"), true}, {JobKind::transaction, publish("c"), true}},
       {"a", "o", "b", "c"},
       {"a", "o", "b", "c"},
       3},
      {"deferred writes no job commits are committed by the flush",
       {{JobKind::deferred, publish("a"), true}},
       {"a"},
       {"a"},
       1},
  };
  // Each step must reach the store before the flush would commit the writes it joins.
  struct LongerFlush {
    std::chrono::milliseconds previous = deferred_flush_delay();
    LongerFlush() { set_deferred_flush_delay(std::chrono::milliseconds(500)); }
    ~LongerFlush() { set_deferred_flush_delay(previous); }
  } longer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LineCapture lines(dir / "stdout");
    async::Runtime runtime{async::RuntimeOptions{1, 1}};
    auto store = std::make_shared<Store>(open_state(dir / "state.sqlite"));
    auto jobs = store::line_jobs(store, runtime.blocking_executor());
    auto others = store::line_jobs(store, runtime.blocking_executor());
    // A first commit may also sync a new log's header: the count starts after one.
    ASSERT_TRUE(run_job_and_wait(jobs, JobKind::transaction, [](Store::Locked& held) {
      return held.connection().exec("CREATE TABLE warm(x)");
    }));
    const auto counters = lock_for_test(*store).state().counters;
    const auto run_state = counters->value(Counter::run_state);
    const auto before = sqlite::crypt_sync_count();
    for (const auto& step : c.steps) {
      EXPECT_EQ(static_cast<bool>(run_job_and_wait(step.other_feed ? others : jobs, step.kind, step.work)),
                step.succeeds);
    }
    // The flush commits what no job did.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (kinds_of(lines).size() < c.lines.size() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(kinds_of(lines), c.lines);
    EXPECT_LE(sqlite::crypt_sync_count() - before, c.syncs);
    // Nothing here rolls a whole transaction back (failed work leaves by its savepoint, settling
    // reads by COMMIT): a rollback would move every change counter and refuse a pending dispatch.
    EXPECT_EQ(counters->value(Counter::run_state), run_state);
    jobs.reset();
    others.reset();
    runtime.join();
    auto held = lock_for_test(*store);
    EXPECT_EQ(rows_of(held.connection(), "SELECT kind FROM runtime_events ORDER BY sequence"), c.rows);
  }
}

}  // namespace
}  // namespace kovra::runtime::store

namespace kovra::runtime::store {
namespace {

// A deferred write that fails on a full database (as the disk running out does): SQLite takes the
// whole shared transaction back itself. The group ends with it, so the transaction after it is
// answered as it went: committed, and its rows stored. The group's earlier events went with their
// rows and can never be delivered; losing them ends the process (here: counted).
TEST(StoreGroupedCommit, AWriteThatTookTheGroupDownLeavesTheNextJobItsOwnCommit) {
  const Work row = [](Store::Locked& store, EventFeed&) -> Result<void> {
    return store.connection().exec("INSERT INTO warm(x) VALUES('deferred')");
  };
  // Caps the file at its size now and writes more than fits: SQLITE_FULL.
  const Work full = [](Store::Locked& store, EventFeed&) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(db.exec("PRAGMA max_page_count=1"));
    return db.exec("INSERT INTO warm(x) VALUES(zeroblob(1048576))");
  };
  const Work joined = [](Store::Locked& store, EventFeed& feed) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(db.exec("PRAGMA max_page_count=1073741823"));
    KOVRA_TRY_VOID(db.exec("INSERT INTO warm(x) VALUES('joined')"));
    KOVRA_TRY(const auto record, feed.publish(store, "c", "c", "r", json::Value(nullptr)));
    (void)record;
    return ok();
  };
  struct Case {
    const char* name;
    Work first;
    std::vector<std::string> lines;
    int lost;
  };
  const std::vector<Case> cases = {
      {"the group held an event", publish("a"), {"c"}, 1},
      {"the group held rows alone", row, {"c"}, 0},
  };
  struct LongerFlush {
    std::chrono::milliseconds previous = deferred_flush_delay();
    LongerFlush() { set_deferred_flush_delay(std::chrono::milliseconds(500)); }
    ~LongerFlush() { set_deferred_flush_delay(previous); }
  } longer;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int lost = 0;
    on_insert_failure_for_tests([&lost] { ++lost; });
    TempDir dir;
    LineCapture lines(dir / "stdout");
    async::Runtime runtime{async::RuntimeOptions{1, 1}};
    auto store = std::make_shared<Store>(open_state(dir / "state.sqlite"));
    auto jobs = store::line_jobs(store, runtime.blocking_executor());
    ASSERT_TRUE(run_job_and_wait(jobs, JobKind::transaction, [](Store::Locked& held) {
      return held.connection().exec("CREATE TABLE warm(x)");
    }));
    EXPECT_TRUE(run_job_and_wait(jobs, JobKind::deferred, c.first));
    const auto failed = run_job_and_wait(jobs, JobKind::deferred, full);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "database or disk is full");
    const auto answered = run_job_and_wait(jobs, JobKind::transaction, joined);
    EXPECT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(kinds_of(lines), c.lines);
    EXPECT_EQ(lost, c.lost);
    jobs.reset();
    runtime.join();
    on_insert_failure_for_tests({});
    auto held = lock_for_test(*store);
    EXPECT_EQ(rows_of(held.connection(), "SELECT x FROM warm"), std::vector<std::string>{"joined"});
    EXPECT_EQ(rows_of(held.connection(), "SELECT kind FROM runtime_events ORDER BY sequence"), c.lines);
  }
}

}  // namespace
}  // namespace kovra::runtime::store
