// Run starts from submissions and maintenance, the finish matrix of submissions, task grants,
// recovery records and provider operation receipts, and the retention of start-up recovery.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/runtime/store/queued_inputs.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// Permissions are pasted together as text with only the revision varying, so scoped_options(2)
// gives {"version":3,"revision":2,"mode":"scoped"}. The grant test tells one grant from the next
// by that number alone.
RunOptions scoped_options(int revision = 1) {
  RunOptions o;
  o.settings.model = "m";
  o.permissions =
      json::parse(R"({"version":3,"revision":)" + std::to_string(revision) + R"(,"mode":"scoped"})").value();
  return o;
}

// A conversation 'c' with a submission 's' (message 's') in the given status.
void add_submission(sqlite::Database& db, std::string_view id, std::string_view status) {
  // The copy is needed because a string_view cannot be joined to literals with +. The id goes into
  // the SQL text unescaped, so it must not hold a single quote.
  const std::string i(id);
  exec_ok(db,
          "INSERT OR IGNORE INTO conversations(id, title, created_at, updated_at) VALUES('c','C','t','t');"
          "INSERT INTO messages VALUES('" +
              i +
              "','c','user','from the composer','t');"
              "INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, "
              "status, created_at) VALUES('" +
              i + "','c','" + i + "','f','{}','{}','" + std::string(status) + "','t')");
}

// Follows one submission through a refused start, a real start, a failed finish and a retry. The
// request id given to start_run does double duty: it names either a submission ('s') or a later
// attempt of one ('attempt-2').
TEST(StateRuns, StartsFromSubmissionsAreCheckedAndReplayedOnRetry) {
  TempDir dir;
  // The order of these locals matters. They are destroyed in reverse, so the lock goes before the
  // Store it came from, and the Store before the directory that holds its file.
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  add_submission(db, "s", "preparing");
  // Already past 'preparing', so that the first row of the table has something to be refused for.
  add_submission(db, "done", "running");

  // Each row breaks one condition only. 's' is preparing and belongs to 'c', so naming 'elsewhere'
  // is the sole reason left to refuse the second row.
  const struct {
    const char* name;
    const char* request;
    std::optional<std::string> conversation;
    std::string_view error;
  } refused[] = {
      {"not preparing", "done", std::nullopt, kSubmissionNotPreparing},
      {"other conversation", "s", std::string("elsewhere"), kWrongConversation},
  };
  for (const auto& c : refused) {
    auto started = start_run(store, c.conversation, c.request, "fp", "x", scoped_options(), {});
    ASSERT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().message, c.error) << c.name;
  }
  // The check comes before any write: neither refusal may leave a run behind.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM runs"), "0");

  // No conversation is given, so the run must take 'c' from the submission itself.
  auto first = start_run(store, std::nullopt, "s", "fp", "from the composer", scoped_options(), {});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->conversation_id, "c");
  // The two rows are those add_submission wrote for 's' and 'done'. A third would mean that the
  // start had stored the prompt again.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM messages"), "2");  // the submission's own message only
  // The comparison is made in SQL and yields 1 or 0, and the columns are joined with '|', so
  // "running|1" says that the submission points at this very run.
  EXPECT_EQ(rows_of(db, "SELECT status, run_id=" "'" + first->run_id + "' FROM conversation_submissions WHERE id='s'"),
            Rows{"running|1"});
  EXPECT_EQ(rows_of(db, "SELECT input_id FROM input_entries"), Rows{"s"});
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM runtime_events WHERE kind='conversation.submission.changed'"), "1");
  // A failed run leaves its submission 'blocked' with the error copied over, not finished, which
  // is what the retry below builds on.
  ASSERT_TRUE(finish_run(store, first->run_id, "failed", std::string("model down")));
  EXPECT_EQ(rows_of(db, "SELECT status, error FROM conversation_submissions WHERE id='s'"), Rows{"blocked|model down"});

  // The person retries: a new attempt of the same submission starts another run.
  exec_ok(db, "UPDATE conversation_submissions SET status='preparing' WHERE id='s';"
              "INSERT INTO submission_attempts VALUES('attempt-2','s','t')");
  // 'attempt-2' is no submission id. It leads to 's' through the submission_attempts row, and 's'
  // had to be put back to 'preparing' first, since a start from any other status is refused as it
  // was for 'done'.
  auto retry = start_run(store, std::string("c"), "attempt-2", "fp2", "from the composer", scoped_options(), {});
  ASSERT_TRUE(retry) << retry.error().message;
  const auto replayed = json::parse(text_of(db, "SELECT payload FROM transcript WHERE kind='input_replayed'")).value();
  const auto& parts = replayed.at("parts").as_array();
  // Read from the table instead of written as a constant, because the expected notice quotes the
  // sequence of the entry that the first start made.
  const std::string first_sequence = text_of(db, "SELECT sequence FROM input_entries WHERE input_id='s'");
  // Only the last part is pinned; whatever parts precede the notice may change without breaking
  // this test.
  EXPECT_EQ(parts.back().at("text").as_string(),
            "Runtime input consumption: the user explicitly retried submission s; attempt attempt-2; original "
            "journal sequence " + first_sequence +
                ". This is the active request for this new run; reconcile prior outcomes before retrying any action.");
  // The retry adds an entry under its attempt id and keeps the first one, so the journal shows
  // both times the input was consumed.
  EXPECT_EQ(rows_of(db, "SELECT input_id FROM input_entries ORDER BY sequence"), (Rows{"s", "attempt-2"}));
}

TEST(StateRuns, MaintenanceRunsWriteNoMessageAndLeaveAMarker) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  RunOptions o = scoped_options();
  o.maintenance = true;
  StartExtras extras;
  // A project is offered on purpose: the last check shows that a maintenance run does not assign
  // it to the conversation.
  extras.project = json::parse(R"({"id":7})").value();
  auto run = start_run(store, std::string("c"), "req", "fp", "compact", o, extras);
  ASSERT_TRUE(run) << run.error().message;
  // Both counts are strings, so + joins them: "00" means no messages and no transcript entries,
  // while one message would give "10".
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM messages") + text_of(db, "SELECT count(*) FROM transcript"), "00");
  // The key carries the run id, so the markers of different runs do not collide.
  EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key='compact:" + run->run_id + "'"), "pending");
  EXPECT_EQ(text_of(db, "SELECT project_id FROM conversations"), "<null>");
}

// Every case starts a run from 's' and queues 'f' behind it, then finishes the run once. The
// waiting statuses must leave both submissions live. The others settle both, and a follow-up that
// never ran becomes 'cancelled' only when the run was cancelled, otherwise 'interrupted', even
// after success.
TEST(StateRuns, FinishSettlesSubmissionsByStatus) {
  const struct {
    const char* status;
    const char* own;        // the submission that started the run (consumed)
    const char* follow_up;  // a queued follow-up never consumed
    // The number of run_lifecycle transcript entries, kept as text because text_of returns text.
    // Completed and waiting runs write none.
    const char* lifecycle;
  } cases[] = {
      {"completed", "completed", "interrupted", "0"},
      {"failed", "blocked", "interrupted", "1"},
      {"interrupted", "interrupted", "interrupted", "1"},
      {"cancelled", "cancelled", "cancelled", "1"},
      {"waiting_runtime", "running", "queued", "0"},
      {"waiting_approval", "running", "queued", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A fresh database for each case lets the queries below leave out a WHERE clause: there is
    // only one run to find.
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    add_submission(db, "s", "preparing");
    add_submission(db, "f", "preparing");
    auto run = start_run(store, std::nullopt, "s", "fp", "x", scoped_options(), {});
    ASSERT_TRUE(run) << run.error().message;
    // Must come before the finish, since it is the queued state of 'f' that finish_run has to
    // settle.
    ASSERT_TRUE(queue_input(store, run->run_id, "f", "follow_up", "and more"));
    ASSERT_TRUE(finish_run(store, run->run_id, c.status));
    // Ordering by id puts 'f' before 's', hence the follow-up stands first in the expected rows.
    EXPECT_EQ(rows_of(db, "SELECT id, status FROM conversation_submissions ORDER BY id"),
              (Rows{std::string("f|") + c.follow_up, std::string("s|") + c.own}));
    EXPECT_EQ(text_of(db, "SELECT count(*) FROM transcript WHERE kind='run_lifecycle'"), c.lifecycle);
    EXPECT_EQ(text_of(db, "SELECT status FROM runs"), c.status);
  }
}

// Checks that a grant replaces the permissions, the stored configuration and the run's pending
// approvals together, and that a refused grant changes none of what is looked at afterwards.
TEST(StateRuns, GrantChangesAreAtomicAndExpireOldApprovals) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  auto run = start_run(store, std::nullopt, "req", "fp", "x", scoped_options(1), {});
  ASSERT_TRUE(run);
  // The second run shares the conversation, so a3 staying 'pending' below proves that approvals
  // expire by run and not by conversation.
  auto other = start_run(store, run->conversation_id, "req2", "fp", "y", scoped_options(1), {});
  ASSERT_TRUE(other);
  exec_ok(db, "INSERT INTO approvals VALUES('a1','" + run->run_id + "','x','y','pending'),('a2','" + run->run_id +
                  "','x','y','pending'),('a3','" + other->run_id + "','x','y','pending')");
  ASSERT_TRUE(grant_permissions(store, run->run_id, scoped_options(2).permissions));
  EXPECT_EQ(run_permissions(db, run->run_id)->at("revision").as_int64(), 2);
  EXPECT_EQ(rows_of(db, "SELECT id, status FROM approvals ORDER BY id"),
            (Rows{"a1|expired", "a2|expired", "a3|pending"}));
  // One row for revision 1 from the start and one for revision 2 from the grant: earlier grants
  // are kept as history.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM task_grants WHERE run_id='" + run->run_id + "'"), "2");
  // The revision and the list of keys are joined into one string. It pins that the stored
  // configuration follows the grant, and also that rewriting the permissions neither drops a
  // member nor changes their order.
  EXPECT_EQ(
      text_of(db,
              "SELECT json_extract(payload, '$.permissions.revision') || (SELECT group_concat(key) FROM "
              "json_each(payload)) FROM run_configurations WHERE run_id='" +
                  run->run_id + "'"),
      "2settings,permissions,cloud_context,execution_mode,maintenance,project,admission_fingerprint,resume_run_id");

  // a1 is put back to 'pending' so that a half-done grant would show. Revision 2 is already
  // stored, so the call fails, and an expiry made before that failure must not survive it.
  exec_ok(db, "UPDATE approvals SET status='pending' WHERE id='a1'");
  EXPECT_FALSE(grant_permissions(store, run->run_id, scoped_options(2).permissions));  // a revision is stored once
  EXPECT_EQ(text_of(db, "SELECT status FROM approvals WHERE id='a1'"), "pending");

  // Only the scope check is replaced; the other collaborators stay at their defaults, so a refusal
  // with this code can come from nowhere else.
  Collaborators refusing = default_collaborators();
  refusing.check_command_scope = [](sqlite::Database&, std::string_view,
                                    const json::Value&) -> Result<std::optional<RemoteRefusal>> {
    return std::optional<RemoteRefusal>(RemoteRefusal{"remote_grant_exceeded"});
  };
  // Ties the run to the remote command 'cmd' and gives that command a scope, which puts the run
  // under the limits of a remote request.
  exec_ok(db, "INSERT INTO remote_receipts VALUES('cmd','f','done',NULL,NULL,'t');"
              "INSERT INTO remote_run_scopes VALUES('cmd', 1, '{}');"
              "INSERT INTO remote_run_sources VALUES('" + run->run_id + "', 'cmd')");
  // Revision 3 has not been used before, so this cannot fail for the reason the repeated revision
  // 2 did.
  auto refused = grant_permissions(store, run->run_id, scoped_options(3).permissions, refusing);
  ASSERT_FALSE(refused);
  // The string in the collaborator's refusal comes back unchanged as the error code.
  EXPECT_EQ(refused.error().code, "remote_grant_exceeded");
  EXPECT_EQ(run_permissions(db, run->run_id)->at("revision").as_int64(), 2);
  // scoped_options sets no locale, so "vi" is what a run gets without one. An unknown run gives
  // nullopt instead of that default.
  EXPECT_EQ(run_locale(store, run->run_id), std::optional<std::string>("vi"));
  EXPECT_EQ(run_locale(store, "no-such-run"), std::nullopt);
}

// No run is started here: 'r' is a bare key, and the recovery and receipt functions work on their
// own records without a row in runs.
TEST(StateRuns, RecoveryRecordsStopRequestsAndReceipts) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  EXPECT_FALSE(run_recovery::require_dispatchable(db, "r", true));  // outside a transaction
  exec_ok(db, "BEGIN");
  // Two layers are read here. The dereference takes the successful Result, and the empty optional
  // inside means that nothing stands against dispatching. The call outside a transaction failed at
  // the outer layer instead.
  EXPECT_FALSE(*run_recovery::require_dispatchable(db, "r", true));
  EXPECT_EQ((*run_recovery::require_dispatchable(db, "r", false))->code, "run_not_active");
  ASSERT_TRUE(run_recovery::request_stop(db, "r"));
  // Asking twice is allowed: the second request succeeds like the first.
  ASSERT_TRUE(run_recovery::request_stop(db, "r"));
  // Same arguments as the call that let the run through above; only the recorded stop request
  // makes the difference.
  EXPECT_EQ((*run_recovery::require_dispatchable(db, "r", true))->code, "cancelled_before_dispatch");
  exec_ok(db, "COMMIT");
  // A stop request is not a recovery record, so there is still no state until the run is parked.
  EXPECT_EQ(*run_recovery::state(db, "r"), std::nullopt);
  ASSERT_TRUE(run_recovery::park(db, "r", "restart", true));
  auto second = run_recovery::park(db, "r", "model_failed", false);
  ASSERT_TRUE(second);
  // Parking again carries the counter on to 2 while the reason and the flag are replaced by those
  // of the latest call.
  EXPECT_EQ(*second, (run_recovery::RunRecovery{2, "model_failed", false}));

  exec_ok(db,
          "INSERT INTO model_provider_operations(id, run_id, provider, model, fingerprint, state) VALUES "
          "('o1','r','p','m','f','unresolved'),('o2','r','p','m','f','unresolved'),('o3','r','p','m','f','started')");
  // o3 was inserted last but is only 'started', so the newest unresolved operation is o2.
  EXPECT_EQ(*model_receipts::latest_unresolved(db, "r"), std::optional<std::string>("o2"));
  // Audit answers false, not an error, when nothing matches: o3 is in the wrong state, o2 belongs
  // to another run, and a second audit of o2 finds it already settled. Each Result is dereferenced
  // to reach that answer.
  EXPECT_FALSE(*model_receipts::audit(db, "o3", "r", "resp"));
  EXPECT_FALSE(*model_receipts::audit(db, "o2", "other", "resp"));
  EXPECT_TRUE(*model_receipts::audit(db, "o2", "r", "resp"));
  EXPECT_FALSE(*model_receipts::audit(db, "o2", "r", "resp"));
  // With o2 settled, the older o1 comes to the front.
  EXPECT_EQ(*model_receipts::latest_unresolved(db, "r"), std::optional<std::string>("o1"));
}

TEST(StateRuns, RecoveryAppliesRetentionAndListsRunsNotYetResumed) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  auto run = start_run(store, std::nullopt, "req", "fp", "x", scoped_options(), {});
  ASSERT_TRUE(run);
  const std::string c = run->conversation_id, r = run->run_id;
  // Times are computed from the current time so that the rows keep their age whenever the test
  // runs. Screenshots of 8 and 6 days lie on either side of the retention limit, as do
  // observations of 8 days and 1 day. The 9-day-old note is not JSON and must not stop the sweep,
  // and 'lost' names a message that does not exist.
  exec_ok(db,
          "INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) VALUES "
          "('" +
              c + "','" + r +
              "','observation','{\"role\":\"user\",\"parts\":[{\"kind\":\"image\",\"mime\":"
              "\"image/png\",\"data\":\"AAAA\"},{\"kind\":\"text\",\"text\":\"seen\"},{\"kind\":\"image\",\"mime\":"
              "\"image/png\",\"data\":\"BBBB\"}]}', strftime('%Y-%m-%dT%H:%M:%fZ','now','-8 days')),"
              "('" +
              c + "','" + r +
              "','observation','{\"role\":\"user\",\"parts\":[{\"kind\":\"image\",\"mime\":"
              "\"image/png\",\"data\":\"CCCC\"}]}', strftime('%Y-%m-%dT%H:%M:%fZ','now','-6 days')),"
              "('" +
              c + "','" + r +
              "','note','not a message', strftime('%Y-%m-%dT%H:%M:%fZ','now','-9 days'));"
              "INSERT INTO observations VALUES('old','" +
              c + "','" + r +
              "','{}', strftime('%Y-%m-%dT%H:%M:%fZ','now','-8 days')),"
              "('new','" +
              c + "','" + r +
              "','{}', strftime('%Y-%m-%dT%H:%M:%fZ','now','-1 days'));"
              "INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, "
              "status, created_at) VALUES('lost','" +
              c + "','no-message','f','{}','{}','received','t')");
  auto recovered = recover_at_startup(store);
  ASSERT_TRUE(recovered) << recovered.error().message;
  // Expired images are replaced where they stand: the text between them keeps its place, so a
  // message of three parts still has three. The newer message is left untouched.
  EXPECT_EQ(
      rows_of(db, "SELECT json_extract(payload, '$.parts') FROM transcript WHERE kind='observation' ORDER BY sequence"),
      (Rows{R"([{"kind":"text","text":"[Screenshot expired under retention policy.]"},{"kind":"text","text":"seen"},)"
            R"({"kind":"text","text":"[Screenshot expired under retention policy.]"}])",
            R"([{"kind":"image","mime":"image/png","data":"CCCC"}])"}));
  EXPECT_EQ(rows_of(db, "SELECT id FROM observations"), Rows{"new"});
  EXPECT_EQ(rows_of(db, "SELECT status, error FROM conversation_submissions WHERE id='lost'"),
            Rows{std::string("interrupted|") + std::string(kSubmissionInterrupted)});
  // The run was never finished, so recovery finds it still open and offers it for resuming.
  ASSERT_EQ(recoverable_runs(store)->size(), 1u);

  StartExtras resume;
  resume.resume_run_id = r;
  ASSERT_TRUE(start_run(store, c, "req-2", "fp", "go on", scoped_options(), resume));
  // Naming the old run in resume_run_id is what takes it off the list, and the run that resumes it
  // is not listed either.
  EXPECT_TRUE(recoverable_runs(store)->empty());
}

}  // namespace
}  // namespace kovra::runtime::store

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

// The guard's destructor ends the wait. It must not revive a run that was cancelled or completed
// while the person was being waited for.
TEST(StateRuns, EndingAUserWaitResumesOnlyAWaitingRun) {
  const struct {
    const char* status_when_released;
    const char* after;
  } cases[] = {{"waiting_user", "running"}, {"cancelled", "cancelled"}, {"completed", "completed"}};
  for (const auto& c : cases) {
    TempDir dir;
    // Shared ownership, because UserWaitGuard is given the Store itself and needs it when it is
    // destroyed, not a lock held by the caller.
    auto store = std::make_shared<Store>(open_state(dir / "state.sqlite"));
    std::string run_id;
    {
      auto guard = lock_for_test(*store);
      auto run = start_run(guard, std::nullopt, "req", "fp", "x", scoped_options(), {});
      ASSERT_TRUE(run);
      run_id = run->run_id;
      ASSERT_TRUE(finish_run(guard, run_id, "waiting_user"));
    }
    {
      // Declared before the lock so that it is destroyed after it: the status is changed and the
      // lock released, and only then does the wait end. In the other order its destructor would
      // run while this thread still held the store.
      UserWaitGuard wait(store, run_id);
      auto guard = lock_for_test(*store);
      // No WHERE clause is needed, as each case has a database with a single run.
      exec_ok(guard.connection(), "UPDATE runs SET status='" + std::string(c.status_when_released) + "'");
    }
    auto guard = lock_for_test(*store);
    EXPECT_EQ(text_of(guard.connection(), "SELECT status FROM runs"), c.after) << c.status_when_released;
  }
}

}  // namespace
}  // namespace kovra::runtime::store
