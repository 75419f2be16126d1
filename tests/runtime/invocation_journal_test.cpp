// The invocation journal around a dispatch: the authority re-check and its cache, the guarded move
// to executing with the action row, receipts, and the reconciliation of calls left unsettled.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/base/sqlite_bind.hpp"
#include "kovra/runtime/failures/failure_records.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/store/dispatch_authority.hpp"
#include "kovra/runtime/store/invocations.hpp"
#include "kovra/tools_common/device_error.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using store::invocations::Receipt;
using Rows = std::vector<std::string>;

constexpr std::string_view kDefinition =
    R"({"id":"write","version":1,"description":"w","schema":{},"effect":"write","resources":["files"],)"
    R"("timeout_ms":1000})";

// One planned call of `run`, stored as the planner stores it, in `state`.
void add_call(sqlite::Database& db, const store::StartedRun& run, std::string_view id, std::string_view state,
              int sequence, std::string_view metadata = {}) {
  const std::string meta =
      metadata.empty() ? R"({"definition":)" + std::string(kDefinition) + "}" : std::string(metadata);
  ASSERT_TRUE(sqlite::exec(db,
                           "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,"
                           "call_sequence,tool,arguments,metadata,state) VALUES(?1,?2,?3,'resp',?1,0,?4,'write','{}',"
                           "?5,?6)",
                           id, std::string_view(run.conversation_id), std::string_view(run.run_id),
                           static_cast<std::int64_t>(sequence), std::string_view(meta), state));
}

store::invocations::Ids ids_of(const store::StartedRun& run, std::string_view id) {
  return {run.conversation_id, run.run_id, std::string(id)};
}

TEST(InvocationJournal, DispatchWritesTheActionOnceAndReceiptsAreGuarded) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  auto guard = lock_for_test(*fx.db->store);
  auto& db = guard.connection();
  add_call(db, run, "inv-1", "validated", 1);
  add_call(db, run, "inv-2", "planned", 2);
  const json::Value action = json::parse(R"({"effect":"write","driver":"files"})").value();

  // Outside a transaction nothing is admitted.
  auto outside = store::invocations::prepare_dispatch(guard, ids_of(run, "inv-1"), action, false, 0);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "Dispatch admission requires a journal transaction");

  auto prepared = store::invocations::prepare_and_commit(guard, ids_of(run, "inv-1"), action);
  ASSERT_TRUE(prepared) << prepared.error().code << ": " << prepared.error().message;
  EXPECT_EQ(store::testing::rows_of(db, "SELECT i.state, a.status, a.action FROM tool_invocations i JOIN actions a "
                                        "ON a.id=i.id"),
            Rows{R"(executing|executing|{"effect":"write","driver":"files"})"});
  struct Again {
    const char* name;
    std::string id;
    store::invocations::Ids ids;
  };
  const std::vector<Again> refused = {
      {"already executing", "inv-1", ids_of(run, "inv-1")},
      {"still planned", "inv-2", ids_of(run, "inv-2")},
      {"another conversation", "inv-1", {"other", run.run_id, "inv-1"}},
  };
  for (const auto& c : refused) {
    auto again = store::invocations::prepare_and_commit(guard, c.ids, action);
    ASSERT_FALSE(again) << c.name;
    EXPECT_EQ(again.error().message, "Invocation is no longer dispatchable.") << c.name;
  }
  EXPECT_EQ(store::testing::rows_of(db, "SELECT count(*) FROM actions"), Rows{"1"});

  // Uncertain may still be settled; a terminal receipt may not, and changes nothing.
  const auto first = json::parse(R"({"status":"exited","exit_code":0})").value();
  ASSERT_TRUE(store::invocations::record_action_receipt(guard, "inv-1", Receipt::uncertain, first));
  ASSERT_TRUE(store::invocations::record_action_receipt(guard, "inv-1", Receipt::executed, std::nullopt));
  auto late = store::invocations::record_action_receipt(guard, "inv-1", Receipt::failed, json::Value("x"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Action already has a terminal receipt or does not exist.");
  EXPECT_EQ(store::testing::rows_of(db, "SELECT a.status, a.result, i.state, i.result FROM actions a JOIN "
                                        "tool_invocations i ON i.id=a.id"),
            Rows{R"(executed|{"status":"exited","exit_code":0}|executed|{"status":"exited","exit_code":0})"});
}

TEST(InvocationJournal, AuthorityIsCachedUntilAWatchedTableMoves) {
  JournalFixture fx;
  const auto a = fx.start("req-a");
  const auto b = fx.start("req-b");
  auto guard = lock_for_test(*fx.db->store);
  auto& db = guard.connection();
  namespace authority = store::dispatch_authority;
  const auto check = [&](const store::StartedRun& run) {
    auto tx = guard.transaction();
    EXPECT_TRUE(tx);
    auto out = authority::recheck(guard, run.run_id);
    EXPECT_TRUE(tx->commit());
    return out;
  };
  ASSERT_TRUE(check(a));
  // A hit reads nothing: with the grant gone from an unwatched table, only a full check would fail.
  const std::string keep =
      store::testing::rows_of(db, "SELECT payload FROM run_configurations WHERE run_id='" + a.run_id + "'").at(0);
  ASSERT_TRUE(db.exec("UPDATE run_configurations SET payload=json_remove(payload,'$.permissions')"));
  EXPECT_TRUE(check(a));
  ASSERT_TRUE(sqlite::exec(db, "UPDATE run_configurations SET payload=?2 WHERE run_id=?1", std::string_view(a.run_id),
                           std::string_view(keep)));

  // A write to another run's row makes the next check a full one, which still admits A.
  ASSERT_TRUE(db.exec("UPDATE runs SET status='running' WHERE id='" + b.run_id + "'"));
  EXPECT_TRUE(check(a));
  // A stop request refuses even while the run is still running; the slot keeps A's snapshot.
  ASSERT_TRUE(db.exec("INSERT INTO run_stop_requests(run_id) VALUES('" + b.run_id + "')"));
  auto stopped = check(b);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "cancelled_before_dispatch");
  EXPECT_EQ(guard.state().authority->run_id, a.run_id);

  // The grant moved on between approval and dispatch: refused on a hit and after a full check.
  EXPECT_TRUE(authority::recheck_in_transaction(guard, a.run_id, 1));
  auto moved = authority::recheck_in_transaction(guard, a.run_id, 2);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(authority::is_grant_changed(moved.error()));
  EXPECT_EQ(moved.error().message, "Quyền tác vụ đã thay đổi; hành động chưa được thực hiện.");
  ASSERT_TRUE(db.exec("UPDATE run_configurations SET payload=json_set(payload,'$.permissions.revision',2) WHERE "
                      "run_id='" + a.run_id + "'"));
  ASSERT_TRUE(db.exec("UPDATE runs SET status='running' WHERE id='" + a.run_id + "'"));
  EXPECT_TRUE(authority::recheck_in_transaction(guard, a.run_id, 2));
  EXPECT_FALSE(authority::recheck_in_transaction(guard, a.run_id, 1));
}

TEST(InvocationJournal, ReconciliationSettlesWhatTheJournalProvesAndSkipsADamagedRow) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  const auto other = fx.start("req-2");
  {
    auto guard = lock_for_test(*fx.db->store);
    auto& db = guard.connection();
    const std::string read_contract = R"({"contract":{"effect":"read"}})";
    const std::string write_contract = R"({"contract":{"effect":"write"}})";
    const std::string ui_steps = R"({"dispatch_evidence":"ui_steps","contract":{"effect":"write"}})";
    add_call(db, run, "never-sent", "validated", 1);
    add_call(db, run, "read-cut", "executing", 2, read_contract);
    add_call(db, run, "damaged", "executed", 3);
    add_call(db, run, "write-cut", "executing", 4, write_contract);
    add_call(db, run, "batch-unsent", "executing", 5, ui_steps);
    add_call(db, run, "exited", "executed", 6);
    add_call(db, other, "elsewhere", "validated", 7);
    const std::string r = run.run_id;
    ASSERT_TRUE(db.exec("INSERT INTO actions VALUES('write-cut','" + r + "','{}','uncertain',NULL,'t')"));
    ASSERT_TRUE(db.exec("INSERT INTO actions VALUES('batch-unsent','" + r + "','{}','executing',NULL,'t')"));
    ASSERT_TRUE(db.exec("INSERT INTO actions VALUES('damaged','" + r + "','{}','executed','{not json','t')"));
    ASSERT_TRUE(db.exec("INSERT INTO actions VALUES('exited','" + r + "','{}','executed',"
                        "'{\"status\":\"exited\",\"exit_code\":0}','t')"));
  }
  std::vector<std::string> skipped;
  auto reconcile = [&](store::Store::Locked& store, store::EventFeed& feed) {
    return reconcile_run(store, feed, run.run_id, [&](const json::Object& record) {
      skipped.push_back(json::to_string(json::Value(record)));
    });
  };
  ASSERT_TRUE(fx.run(journal::run_job(fx.db, JobKind::plain, reconcile)));
  EXPECT_EQ(skipped, Rows{R"({"event":"invocation_not_reconciled","invocation_id":"damaged","code":"json"})"});
  EXPECT_EQ(fx.rows("SELECT id, state, json_extract(result,'$.outcome'), json_extract(result,'$.data.code'), "
                    "json_extract(result,'$.data.action_ref') FROM tool_invocations ORDER BY call_sequence"),
            (Rows{"never-sent|finalized|rejected|interrupted_before_dispatch|<null>",
                  "read-cut|finalized|failed|outcome_unknown|<null>", "damaged|executed|<null>|<null>|<null>",
                  "write-cut|finalized|uncertain|outcome_unknown|write-cut",
                  "batch-unsent|finalized|rejected|interrupted_before_dispatch|<null>",
                  "exited|finalized|succeeded|<null>|<null>", "elsewhere|validated|<null>|<null>|<null>"}));
  // The results reach the transcript in the order the calls were made.
  EXPECT_EQ(fx.rows("SELECT json_extract(payload,'$.parts[0].id') FROM transcript WHERE kind='tool_result' "
                    "ORDER BY sequence"),
            (Rows{"never-sent", "read-cut", "write-cut", "batch-unsent", "exited"}));
}

TEST(InvocationJournal, FailureResultClaimsNoMoreThanTheJournalProves) {
  JournalFixture fx;
  const auto run = fx.start("req-1");
  auto guard = lock_for_test(*fx.db->store);
  auto& db = guard.connection();
  add_call(db, run, "unsent", "validated", 1);
  add_call(db, run, "cut", "executing", 2);
  add_call(db, run, "exited", "executed", 3);
  add_call(db, run, "text", "executing", 4);
  ASSERT_TRUE(db.exec(R"(UPDATE tool_invocations SET result='{"status":"exited","exit_code":0}' WHERE id='exited')"));
  ASSERT_TRUE(db.exec(R"(UPDATE tool_invocations SET result='"partial"' WHERE id='text')"));

  const Error plain = Error::coded("boom");
  const auto observation = tools_common::device_error::ObservationRejected{"stale_observation", "Observe again."};
  struct Case {
    const char* name;
    std::string id;
    Error error;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"never sent", "unsent", plain,
       R"({"outcome":"rejected","status":"rejected","executed":false,"error":"Tool rejected before dispatch."})"},
      {"never sent, remote denial", "unsent", failures::remote_scope_denied("remote_scope_file"),
       R"({"outcome":"rejected","status":"rejected","executed":false,"error":"Tool rejected before dispatch.",)"
       R"("code":"remote_scope_file"})"},
      {"never sent, observation refused", "unsent", observation.error(),
       json::to_string(observation.response())},
      {"may have acted", "cut", plain,
       R"({"outcome":"uncertain","status":"uncertain","code":"outcome_unknown","reason":"Dispatch may have )"
       R"(occurred. Reconcile the action receipt before retrying.","action_ref":"cut"})"},
      {"worker did not confirm", "cut",
       agent_core::invocation::WorkerUnconfirmed{"tool_deadline_exceeded"}.error(),
       R"({"outcome":"uncertain","status":"uncertain","code":"tool_deadline_exceeded","reason":"Dispatch may have )"
       R"(occurred. Reconcile the action receipt before retrying.","action_ref":"cut","worker_unconfirmed":true})"},
      {"stored receipt of an execution", "exited", plain, R"({"status":"exited","exit_code":0,"outcome":"succeeded"})"},
      {"stored text", "text", plain, R"({"data":"partial","outcome":"uncertain"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = failure_result(guard, c.id, c.error);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(json::to_string(*result), c.result);
  }
  auto unknown = failure_result(guard, "nobody", plain);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Query returned no rows");
  // Nothing was written: every call is still unsettled.
  EXPECT_EQ(store::testing::rows_of(db, "SELECT count(*) FROM tool_invocations WHERE result_sequence IS NULL"),
            Rows{"4"});
}

}  // namespace
}  // namespace kovra::runtime::journal
