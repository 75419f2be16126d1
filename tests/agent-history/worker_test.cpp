// The index worker: which scope it serves, catching up, failed scopes, a busy or vanished
// database, and stopping when dropped.

#include "kovra/agent_history/worker.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "journal_fixture.hpp"
#include "kovra/agent_history/documents.hpp"
#include "kovra/agent_history/give_way.hpp"
#include "kovra/agent_history/index_merge.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/agent_history/reconcile.hpp"

namespace kovra::agent_history::worker {
namespace {

using testing::JournalDb;
using testing::text_message;

// The runtime's shape: a database behind a mutex, shared, that the worker holds only weakly.
struct SharedDb {
  std::mutex mutex;
  JournalDb journal;
  std::atomic<bool> awaited{false};  // a request waits for the database, all the time
};

class LockedHold final : public Hold {
 public:
  LockedHold(std::shared_ptr<SharedDb> db, std::unique_lock<std::mutex> guard)
      : db_(std::move(db)), guard_(std::move(guard)) {}
  sqlite::Database& connection() override { return db_->journal.db; }
  bool awaited() override { return db_->awaited.load(); }

 private:
  std::shared_ptr<SharedDb> db_;
  std::unique_lock<std::mutex> guard_;
};

// Lent between the jobs of requests that keep the database busy.
class CrowdedHold final : public Hold {
 public:
  CrowdedHold(std::shared_ptr<SharedDb> db, std::unique_lock<std::mutex> guard)
      : db_(std::move(db)), guard_(std::move(guard)) {}
  sqlite::Database& connection() override { return db_->journal.db; }
  bool awaited() override { return true; }
  bool crowded() override { return true; }

 private:
  std::shared_ptr<SharedDb> db_;
  std::unique_lock<std::mutex> guard_;
};

TryHold weakly(const std::shared_ptr<SharedDb>& shared, bool crowded = false) {
  return [weak = std::weak_ptr<SharedDb>(shared), crowded]() -> Attempt {
    auto db = weak.lock();
    if (!db) return {Attempt::Outcome::gone, nullptr};
    std::unique_lock guard(db->mutex, std::try_to_lock);
    if (!guard.owns_lock()) return {Attempt::Outcome::busy, nullptr};
    if (crowded) return {Attempt::Outcome::held, std::make_unique<CrowdedHold>(db, std::move(guard))};
    return {Attempt::Outcome::held, std::make_unique<LockedHold>(db, std::move(guard))};
  };
}

// A worker over a shared database whose pauses are on a clock the test moves: between two turns
// the worker sleeps on it, so a test takes the turns one at a time and reads the database only
// while the worker waits.
struct Stepped {
  std::shared_ptr<SharedDb> db = std::make_shared<SharedDb>();
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::unique_ptr<IndexWorker> worker;

  Stepped() { db->journal.initialize(); }

  void start(bool crowded = false) {
    auto started = IndexWorker::start(weakly(db, crowded), IndexLayout::desktop, pause_on(clock));
    ASSERT_TRUE(started.has_value());
    worker = std::move(*started);
  }

  static Pause pause_on(std::shared_ptr<async::ManualClock> clock) {
    return [clock = std::move(clock)](std::chrono::milliseconds pause, const async::CancellationToken& cancel) {
      struct Woken {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
      };
      auto woken = std::make_shared<Woken>();
      const auto wake = [woken] {
        std::lock_guard held(woken->lock);
        woken->done = true;
        woken->changed.notify_all();
      };
      auto registration = cancel.on_cancel(wake);
      auto timer = clock->schedule(clock->now() + pause, wake);
      std::unique_lock held(woken->lock);
      woken->changed.wait(held, [&] { return woken->done; });
      timer->cancel();
    };
  }

  // Whether the worker has ended its turn and sleeps (a worker that never does is a hung test).
  bool paused() const { return clock->wait_for_sleepers(1); }
  // Ends the worker's pause, whichever it is: its next turn runs.
  void next() const { clock->advance(kIdlePause); }
  // Takes turns until `done` holds between two of them; false if it does not within `turns`.
  bool until(const std::function<bool(JournalDb&)>& done, int turns = 1000) const {
    for (int turn = 0; turn < turns; ++turn) {
      if (!paused()) return false;
      {
        std::lock_guard guard(db->mutex);
        if (done(db->journal)) return true;
      }
      next();
    }
    return false;
  }
};

TEST(IndexWorker, NextScopeIsTheLowestCursorWithWork) {
  struct Case {
    const char* name;
    std::string setup;
    std::optional<std::string> scope;
  };
  const std::vector<Case> cases = {
      {"no work", "DELETE FROM history_pending; UPDATE history_state SET through_sequence=99", std::nullopt},
      {"lowest cursor first", "UPDATE history_state SET through_sequence=CASE scope WHEN 'a' THEN 500 ELSE 10 END",
       "b"},
      {"journal past the cursor without a queue",
       "DELETE FROM history_pending; UPDATE history_state SET through_sequence=CASE scope WHEN 'a' THEN 0 ELSE 99 END",
       "a"},
      {"failed scopes wait", "UPDATE history_state SET last_error='history_index_failed' WHERE scope='a'", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JournalDb j;
    j.initialize();
    j.append("a", text_message("x"));
    j.append("b", text_message("y"));
    j.exec(c.setup);
    auto scope = next_scope(j.db, IndexLayout::desktop);
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(*scope, c.scope);
  }
}

TEST(IndexWorker, CatchesUpMarksFailedScopesAndStopsWhenDropped) {
  Stepped f;
  for (int i = 0; i < 200; ++i) f.db->journal.append("c1", text_message("one " + std::to_string(i)));
  f.db->journal.append("c2", text_message("two"));
  f.db->journal.append("bad", R"({"role":"user"})");
  f.start();
  EXPECT_TRUE(f.until([](JournalDb& j) {
    return j.count("SELECT COUNT(*) FROM history_pending WHERE scope<>'bad'") == 0 &&
           j.count("SELECT COUNT(*) FROM history_state WHERE scope='bad' AND last_error='history_index_failed'") == 1;
  }));
  {
    std::lock_guard guard(f.db->mutex);
    EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_documents"), 201);
  }

  // A new entry of the failed scope clears the mark; the worker tries again and marks it again.
  {
    std::lock_guard guard(f.db->mutex);
    f.db->journal.append("bad", text_message("fine"));
    EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_state WHERE last_error IS NOT NULL"), 0);
  }
  EXPECT_TRUE(f.until([](JournalDb& j) {
    return j.count("SELECT COUNT(*) FROM history_state WHERE scope='bad' AND last_error='history_index_failed'") == 1;
  }));

  // Dropping the worker returns once its thread has ended: nothing of it, its pause among it, is
  // left to run.
  f.worker.reset();
  EXPECT_EQ(f.clock.use_count(), 1) << "the worker's thread runs on";
  EXPECT_EQ(f.clock->sleepers(), 0u);
}

// Requests waiting all the time give every step up, down to steps of a single entry, which are
// never given up: indexing slows but still finishes, and no scope is marked failed for it. The
// full-text merges make way too, and join the segments once no request waits.
TEST(IndexWorker, WaitingRequestsTakeStepsDownToOneEntryAndMergesWaitForAQuietMoment) {
  Stepped f;
  f.db->awaited = true;
  const int entries = 40;
  for (int i = 0; i < entries; ++i) f.db->journal.append("c1", text_message("yielded " + std::to_string(i)));
  f.start();
  EXPECT_TRUE(f.until([](JournalDb& j) {
    if (j.count("SELECT COUNT(*) FROM history_pending") != 0) return false;
    for (const char* table : {"history_terms", "history_trigrams"}) {
      const std::string config = std::string("SELECT COUNT(*) FROM ") + table + "_config WHERE ";
      if (j.count(config + "k='automerge' AND v=0") != 1 || j.count(config + "k='crisismerge' AND v=64") != 1 ||
          j.count(config + "k='usermerge' AND v=16") != 1 || j.count(config + "k='hashsize' AND v=8388608") != 1) {
        return false;
      }
    }
    return true;
  }));
  {
    // The worker sleeps between turns: the database is the test's until the next one.
    std::lock_guard guard(f.db->mutex);
    EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_state WHERE last_error IS NOT NULL"), 0);
    // A segment for each entry, none merged yet.
    EXPECT_GT(f.db->journal.count("SELECT COUNT(*) FROM history_terms_data"), entries);
  }
  f.db->awaited = false;
  EXPECT_TRUE(f.until([](JournalDb& j) { return j.count("SELECT COUNT(*) FROM history_terms_data") < 10; }))
      << f.db->journal.count("SELECT COUNT(*) FROM history_terms_data");
  f.worker.reset();
  EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_documents"), entries);
  EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'yielded'"), entries);
  EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_trigrams WHERE history_trigrams MATCH 'iel'"), entries);
}

// Lent between the jobs of requests that wait for the database all the time, the worker still
// moves: each turn indexes a few entries in a step that is never given up, and merges nothing
// until a quieter turn.
TEST(IndexWorker, ACrowdedTurnTakesAFewEntriesWhateverWaits) {
  Stepped f;
  const int entries = 3 * static_cast<int>(kCrowdedEntries) + 1;
  for (int i = 0; i < entries; ++i) f.db->journal.append("c1", text_message("crowded " + std::to_string(i)));
  f.start(true);
  for (int turn = 1; turn <= 4; ++turn) {
    SCOPED_TRACE("turn " + std::to_string(turn));
    ASSERT_TRUE(f.paused());
    {
      std::lock_guard guard(f.db->mutex);
      const auto indexed = std::min<std::int64_t>(entries, turn * kCrowdedEntries);
      EXPECT_EQ(f.db->journal.count("SELECT through_sequence FROM history_state WHERE scope='c1'"), indexed);
      EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'crowded'"), indexed);
      // One segment per step, none merged.
      EXPECT_GE(f.db->journal.count("SELECT COUNT(*) FROM history_terms_data"), turn);
    }
    f.next();
  }
  f.worker.reset();
}

// A request that waits all the time, over a connection the test holds.
class Waiting final : public Hold {
 public:
  explicit Waiting(sqlite::Database& db) : db_(db) {}
  sqlite::Database& connection() override { return db_; }
  bool awaited() override { return true; }

 private:
  sqlite::Database& db_;
};

// A statement that runs far more instructions than the watch lets pass between two looks.
constexpr const char* kManyInstructions =
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
    "SELECT count(*) FROM n, history_pending";

// Work the step's own poll gave up still rolls back (SQLite lets a progress handler interrupt a
// ROLLBACK, which would leave the store's connection inside a transaction that fails every later
// BEGIN); the handler stops a work's statement once, then lets everything run; and a watch that
// ends over an open transaction, whatever failed under it, takes it back.
TEST(GiveWay, GivenUpWorkRollsBackAndNoTransactionOutlivesTheWatch) {
  JournalDb j;
  j.initialize();
  Waiting hold(j.db);
  j.exec("BEGIN");
  j.exec("INSERT INTO history_pending(scope,sequence) VALUES('c1',1)");
  {
    GiveWay watch(j.db, hold);
    EXPECT_TRUE(watch.asked());
    EXPECT_TRUE(j.db.exec("ROLLBACK"));
    EXPECT_TRUE(j.db.autocommit());

    watch.arm(false);
    j.exec("BEGIN");
    j.exec("INSERT INTO history_pending(scope,sequence) VALUES('c1',2)");
    watch.arm(true);
    EXPECT_FALSE(j.db.exec(kManyInstructions));
    EXPECT_TRUE(watch.given());
    EXPECT_TRUE(j.db.exec(kManyInstructions));
    EXPECT_FALSE(j.db.autocommit());
  }
  EXPECT_TRUE(j.db.autocommit());
  EXPECT_EQ(j.count("SELECT count(*) FROM history_pending"), 0);
}

// A request that starts waiting while a step's documents go in: the statement fails at its next
// loop, the whole step is taken back, and the entry is indexed once, later, without a mark.
struct Arrival {
  std::atomic<bool>* awaited;
  std::atomic<int> inserted{0};
};

void request_arrives(sqlite3_context* context, int, sqlite3_value**) {
  auto* arrival = static_cast<Arrival*>(sqlite3_user_data(context));
  ++arrival->inserted;
  *arrival->awaited = true;
}

TEST(IndexWorker, ARequestArrivingInsideAStatementTakesTheStepBack) {
  Stepped f;
  Arrival arrival{&f.db->awaited};
  ASSERT_EQ(sqlite3_create_function(f.db->journal.db.handle(), "request_arrives", 0, SQLITE_UTF8, &arrival,
                                    request_arrives, nullptr, nullptr),
            SQLITE_OK);
  f.db->journal.exec(
      "CREATE TEMP TRIGGER arrives AFTER INSERT ON history_documents BEGIN SELECT request_arrives(); END");
  const int documents = 30;
  f.db->journal.append("c1", text_message(std::string(
                                 engine::kDocumentStride * (documents - 1) + engine::kDocumentChars, 'w')));
  f.start();
  EXPECT_TRUE(f.until([](JournalDb& j) { return j.count("SELECT COUNT(*) FROM history_pending") == 0; }));
  f.worker.reset();
  EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_documents"), documents);
  EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_state WHERE last_error IS NOT NULL"), 0);
  // The first step's inserts began and were taken back after at most a few of its documents.
  EXPECT_GT(arrival.inserted.load(), documents);
  EXPECT_LT(arrival.inserted.load(), 2 * documents);
}

// Once caught up and merged, the worker asks nothing of the database while nothing changes, and a
// row written later still wakes it.
int count_statement(unsigned, void* counter, void*, void*) {
  ++*static_cast<std::atomic<int>*>(counter);
  return 0;
}

TEST(IndexWorker, AnIdleWorkerRunsNoStatementUntilSomethingChanges) {
  Stepped f;
  f.db->journal.append("c1", text_message("before"));
  f.start();
  ASSERT_TRUE(f.until([](JournalDb& j) { return j.count("SELECT COUNT(*) FROM history_pending") == 0; }));
  std::atomic<int> statements{0};
  {
    std::lock_guard guard(f.db->mutex);
    sqlite3_trace_v2(f.db->journal.db.handle(), SQLITE_TRACE_STMT, count_statement, &statements);
  }
  // The merges of the first entry end within a few idle turns; after that no turn runs anything.
  for (int turns = 0, before = -1; statements.load() != before; ++turns) {
    ASSERT_LT(turns, 50) << "the idle turns never settle";
    before = statements.load();
    f.next();
    ASSERT_TRUE(f.paused());
  }
  const int settled = statements.load();
  for (int turn = 0; turn < 5; ++turn) {
    f.next();
    ASSERT_TRUE(f.paused());
  }
  EXPECT_EQ(statements.load(), settled);
  {
    std::lock_guard guard(f.db->mutex);
    sqlite3_trace_v2(f.db->journal.db.handle(), 0, nullptr, nullptr);
    f.db->journal.append("c1", text_message("after a quiet while"));
  }
  EXPECT_TRUE(f.until([](JournalDb& j) { return j.count("SELECT COUNT(*) FROM history_documents") == 2; }));
}

TEST(IndexMerges, WritesAddSegmentsAndMergeStepsJoinThem) {
  JournalDb j;
  j.initialize();
  ASSERT_TRUE(index::defer_merges(j.db).has_value());
  const auto changes = j.count("SELECT total_changes()");
  ASSERT_TRUE(index::defer_merges(j.db).has_value());
  EXPECT_EQ(j.count("SELECT total_changes()"), changes) << "a second call rewrote the settings";
  auto idle = index::merge_step(j.db);
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(*idle) << "nothing to merge in an empty index";

  async::CancellationToken never;
  StepLimits one;
  one.entries = 1;
  // One segment a step, more than a merge step joins at once.
  const int entries = index::kMergeSegments + 4;
  for (int i = 0; i < entries; ++i) {
    j.append("c1", text_message("segment " + std::to_string(i)));
    ASSERT_TRUE(index::reconcile(j.db, IndexLayout::desktop, "c1", never, one).has_value());
  }
  const auto unmerged = j.count("SELECT COUNT(*) FROM history_terms_data");
  int steps = 0;
  for (;; ++steps) {
    auto merged = index::merge_step(j.db, 4);
    ASSERT_TRUE(merged.has_value()) << merged.error().message;
    if (!*merged) break;
    ASSERT_LT(steps, 100);
  }
  EXPECT_GT(steps, 1) << "small steps take the merge in parts";
  EXPECT_LT(j.count("SELECT COUNT(*) FROM history_terms_data"), unmerged);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_terms WHERE history_terms MATCH 'segment'"), entries);
  EXPECT_EQ(j.count("SELECT COUNT(*) FROM history_trigrams WHERE history_trigrams MATCH 'gme'"), entries);
}

TEST(IndexWorker, BusyDatabaseIsRetriedAndVanishedDatabaseEndsTheThread) {
  Stepped f;
  f.db->journal.append("c1", text_message("waiting"));
  {
    std::lock_guard guard(f.db->mutex);  // held by a request: the worker must not block on it
    f.start();
    ASSERT_TRUE(f.paused()) << "the worker waits for the lock";
    f.next();
    ASSERT_TRUE(f.paused());
    EXPECT_EQ(f.db->journal.count("SELECT COUNT(*) FROM history_documents"), 0);
  }
  EXPECT_TRUE(f.until([](JournalDb& j) { return j.count("SELECT COUNT(*) FROM history_documents") == 1; }));

  // Between its turns the worker holds nothing of the database; its next try finds it gone.
  std::weak_ptr<SharedDb> weak = f.db;
  f.db.reset();
  EXPECT_TRUE(weak.expired());
  f.next();
  f.worker.reset();
}

}  // namespace
}  // namespace kovra::agent_history::worker
