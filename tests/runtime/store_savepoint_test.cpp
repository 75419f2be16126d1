// A part of a transaction that fails alone takes back its own writes only, and the connection is
// left as the part found it: inside the caller's transaction, or in none. A transaction nobody
// owns any more never outlives the next job.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/savepoint.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store::savepoint_test {
namespace {

using namespace kovra::runtime::store::testing;
using Part = std::function<Result<void>(Store::Locked&)>;

Result<void> note(Store::Locked& store, const std::string& body) {
  return store.connection().exec("INSERT INTO notes(body) VALUES('" + body + "')");
}

Part writing(std::string body) {
  return [body](Store::Locked& store) { return note(store, body); };
}

Part failing(std::string body) {
  return [body](Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(note(store, body));
    return Error::coded("refused");
  };
}

// A part that writes `body`, then ends its own savepoint and fails: the rollback to it fails.
Part unrecoverable(std::string body) {
  return [body](Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(note(store, body));
    KOVRA_TRY_VOID(store.connection().exec("RELEASE part"));
    return Error::coded("refused");
  };
}

// A part that writes `body`, then runs `inner` in a savepoint of its own and goes on whatever
// `inner` answered.
Part around(std::string body, Part inner) {
  return [body, inner](Store::Locked& store) -> Result<void> {
    KOVRA_TRY_VOID(note(store, body));
    (void)savepoint(store, "inner", [&] { return inner(store); });
    return ok();
  };
}

TEST(StoreSavepoint, AFailedPartTakesBackOnlyItsOwnWrites) {
  struct Case {
    const char* name;
    bool in_transaction;  // the caller opened a transaction and wrote "before" in it
    Part part;
    bool kept;
    std::string rows;  // the notes' bodies in order, comma-separated
  };
  const std::vector<Case> cases{
      {"a part that succeeds keeps its write", true, writing("part"), true, "before,part"},
      {"a failed part leaves the caller's write", true, failing("part"), false, "before"},
      {"a failed part inside a kept one", true, around("kept", failing("inner")), true, "before,kept"},
      {"a kept part without a transaction commits alone", false, writing("part"), true, "part"},
      {"a failed part without a transaction leaves none open", false, failing("part"), false, "<null>"},
  };
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store) << store.error().message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = lock_for_test(*store);
    auto& db = held.connection();
    ASSERT_TRUE(db.exec("DELETE FROM notes"));
    sqlite::Transaction tx;
    if (c.in_transaction) {
      auto begun = held.transaction();
      ASSERT_TRUE(begun);
      tx = std::move(*begun);
      ASSERT_TRUE(note(held, "before"));
    }
    const auto done = savepoint(held, "part", [&] { return c.part(held); });
    EXPECT_EQ(static_cast<bool>(done), c.kept);
    if (!done) {
      EXPECT_EQ(done.error().code, "refused");
    }
    EXPECT_EQ(db.autocommit(), !c.in_transaction);
    if (c.in_transaction) {
      ASSERT_TRUE(tx.commit());
    }
    EXPECT_EQ(text_of(db, "SELECT group_concat(body, ',') FROM (SELECT body FROM notes ORDER BY id)"), c.rows);
  }
}

// A failed part whose writes cannot be taken back must not commit with the rest: the whole
// transaction rolls back and its job fails, whichever way the job reaches the store.
TEST(StoreSavepoint, APartThatCannotBeTakenBackFailsTheWholeTransaction) {
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store) << store.error().message;
  {
    auto held = lock_for_test(*store);
    auto tx = held.transaction();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(note(held, "before"));
    EXPECT_FALSE(savepoint(held, "part", [&] { return unrecoverable("part")(held); }));
    EXPECT_FALSE(tx->commit());
    EXPECT_TRUE(held.connection().autocommit());
    EXPECT_EQ(text_of(held.connection(), "SELECT count(*) FROM notes"), "0");
  }
  // A job that goes on after its failed part, alone and as deferred work another job joins.
  const auto job = [](Store::Locked& held) -> Result<void> {
    KOVRA_TRY_VOID(note(held, "job"));
    (void)savepoint(held, "part", [&] { return unrecoverable("part")(held); });
    return ok();
  };
  const auto later = [](Store::Locked& held) { return note(held, "later"); };
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto shared = std::make_shared<Store>(std::move(*store));
  auto jobs = line_jobs(shared, runtime.blocking_executor());
  EXPECT_FALSE(run_job_and_wait(jobs, JobKind::transaction, job));
  EXPECT_FALSE(run_job_and_wait(jobs, JobKind::deferred, job));
  EXPECT_TRUE(run_job_and_wait(jobs, JobKind::transaction, later));
  jobs.reset();
  runtime.join();
  auto held = lock_for_test(*shared);
  EXPECT_EQ(text_of(held.connection(), "SELECT group_concat(body, ',') FROM notes"), "later");
}

// A transaction left open by whoever held the store (a holder whose rollback failed, a job that
// began one and returned) is ended by the next job, which then begins its own: one stray
// transaction must not fail every later write with "cannot start a transaction within a
// transaction".
TEST(StoreSavepoint, ATransactionLeftOpenIsEndedByTheNextJob) {
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store) << store.error().message;
  {
    auto held = lock_for_test(*store);
    ASSERT_TRUE(held.connection().exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(note(held, "stray"));
  }
  async::Runtime runtime{async::RuntimeOptions{1, 1}};
  auto shared = std::make_shared<Store>(std::move(*store));
  auto jobs = line_jobs(shared, runtime.blocking_executor());
  const auto leaves_open = [](Store::Locked& held) -> Result<void> {
    KOVRA_TRY_VOID(held.connection().exec("BEGIN"));
    return note(held, "left");
  };
  EXPECT_TRUE(run_job_and_wait(jobs, JobKind::transaction, writing("first")));
  EXPECT_TRUE(run_job_and_wait(jobs, JobKind::read, leaves_open));
  EXPECT_TRUE(run_job_and_wait(jobs, JobKind::deferred, writing("deferred")));
  EXPECT_TRUE(run_job_and_wait(jobs, JobKind::transaction, writing("last")));
  jobs.reset();
  runtime.join();
  auto held = lock_for_test(*shared);
  EXPECT_EQ(text_of(held.connection(), "SELECT group_concat(body, ',') FROM notes"), "first,deferred,last");
}

}  // namespace
}  // namespace kovra::runtime::store::savepoint_test
