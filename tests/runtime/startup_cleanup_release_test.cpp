// The start-up repairs of what crashed runs left held: which holds start-up recovery releases at
// once, which wait for the run's process records to be confirmed gone, and which stay.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// The arguments are joined into the SQL as they are, so they must not contain a single quote. The
// same holds for the helpers below.
std::string hold(std::string_view holder, std::string_view run, std::string_view domain) {
  return "INSERT INTO invocation_resource_holds(invocation_id, run_id, domain) VALUES('" + std::string(holder) +
         "','" + std::string(run) + "','" + std::string(domain) + "');";
}

std::string record(std::string_view id, std::string_view run, std::string_view status) {
  // There is no column list, so the values follow the table's own order, with the run second, the
  // status fourth, and the payload and creation time last.
  return "INSERT INTO process_records VALUES('" + std::string(id) + "','" + std::string(run) + "','u','" +
         std::string(status) + "','{}','t');";
}

// A call this device ran for the cloud run `owner`.
std::string lent(std::string_view owner) {
  return "INSERT INTO device_invocations VALUES('i-" + std::string(owner) + "','f','account-a','" +
         std::string(owner) + "','{}','finished','{}','t');";
}

// A call of run r1 in `state` whose stored definition names `resources`.
std::string call(std::string_view id, std::string_view state, std::string_view resources) {
  // The id doubles as the call id, which keeps several calls of r1 distinct although they share
  // ordinal and sequence. `resources` is pasted in as raw JSON: `["process"]` is stored as
  // {"definition":{"resources":["process"]}}.
  return "INSERT INTO tool_invocations(id, conversation_id, run_id, response_id, call_id, ordinal, call_sequence, "
         "tool, arguments, metadata, state) VALUES('" + std::string(id) + "','c','r1','resp','" + std::string(id) +
         "',0,1,'exec','{}','{\"definition\":{\"resources\":" + std::string(resources) + "}}','" +
         std::string(state) + "');";
}

// Each case is checked twice: after start-up recovery, and again after the listed processes are
// saved as ended. A hold that disappears at the first check was free at once; one that disappears
// at the second was waiting for its process.
TEST(StartupCleanupRelease, SettledRunsLoseTheirCleanupHoldsOnceTheirProcessesAreGone) {
  struct Case {
    std::string name;
    std::string r1_status;
    std::string before;                   // holds, records and calls as the crash left them
    Rows after_recovery;                  // "holder|domain", sorted
    std::vector<std::string> confirmed;   // records of r1 whose workers are then confirmed gone
    Rows after_confirmation;
  };
  // Recovery can add a hold as well as remove one. With p1 still running, the crash left just the
  // files and computer holds, yet recovery is expected to leave three rows, the new one being
  // process-cleanup:r1. Confirming p1 then frees all three. With p1 and p2 both running,
  // confirming p1 changes nothing, because p2 still keeps the run held.
  const std::vector<Case> cases = {
      {"a settled run without processes", "completed",
       hold("process-cleanup:r1", "r1", "process") + hold("tool-cleanup:r1:files", "r1", "files") +
           hold("tool-cleanup:r1:mcp", "r1", "mcp:x") + hold("graphical-cleanup:r1", "r1", "graphical"),
       {}, {}, {}},
      {"a stopped run's screen release cut short with a running record", "cancelled",
       record("p1", "r1", "running") + hold("graphical-cleanup:r1", "r1", "graphical"),
       {"graphical-cleanup:r1|graphical", "process-cleanup:r1|process"}, {"p1"}, {}},
      // Nothing that carried the calls out is left: settled or not, whatever tool, they hold nothing.
      {"settled calls and a call left open", "failed",
       call("exec1", "finalized", R"(["process"])") + hold("exec1", "r1", "process") +
           call("other", "finalized", "[]") + hold("other", "r1", "computer") +
           call("open", "executing", R"(["process"])") + hold("open", "r1", "process"),
       {}, {}, {}},
      {"a running record holds the run and its calls until its worker is gone", "completed",
       record("p1", "r1", "running") + hold("tool-cleanup:r1:files", "r1", "files") +
           call("open", "executing", R"(["computer"])") + hold("open", "r1", "computer"),
       {"open|computer", "process-cleanup:r1|process", "tool-cleanup:r1:files|files"}, {"p1"}, {}},
      {"an unconfirmed record as well", "cancelled",
       record("p1", "r1", "cleanup_unconfirmed") + hold("process-cleanup:r1", "r1", "process"),
       {"process-cleanup:r1|process"}, {"p1"}, {}},
      {"one of two records confirmed keeps the run held", "completed",
       record("p1", "r1", "running") + record("p2", "r1", "running"), {"process-cleanup:r1|process"}, {"p1"},
       {"process-cleanup:r1|process"}},
      {"a worker not confirmed keeps it held", "completed", record("p1", "r1", "running"),
       {"process-cleanup:r1|process"}, {}, {"process-cleanup:r1|process"}},
      {"an ended record holds nothing", "completed",
       record("p1", "r1", "exited") + hold("process-cleanup:r1", "r1", "process"), {}, {}, {}},
      {"a run still active is settled by the recovery first", "running", hold("process-cleanup:r1", "r1", "process"),
       {}, {}, {}},
      {"another run's live record holds only that run", "completed",
       record("p2", "r2", "running") + hold("process-cleanup:r1", "r1", "process"), {"process-cleanup:r2|process"},
       {}, {"process-cleanup:r2|process"}},
      // A cloud run this device lent its tools to has no run row; its release's cleanup hold is
      // settled like an ended run's once none of its processes is left.
      {"a cloud run the device lent to, without processes", "completed",
       lent("cr1") + hold("process-cleanup:cr1", "cr1", "process"), {}, {}, {}},
      {"a cloud run the device lent to, with a live record", "completed",
       lent("cr1") + record("p3", "cr1", "running") + hold("process-cleanup:cr1", "cr1", "process"),
       {"process-cleanup:cr1|process"}, {}, {"process-cleanup:cr1|process"}},
      {"a run this database does not know keeps its hold", "completed",
       hold("process-cleanup:remote", "remote", "process"), {"process-cleanup:remote|process"}, {},
       {"process-cleanup:remote|process"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    // The case's own rows go in last, after the conversation and both runs exist. r2 is completed
    // in every case, so the status under test is that of r1 alone.
    exec_ok(db, "INSERT INTO conversations(id, title, created_at, updated_at) VALUES('c','C','t','t');"
                "INSERT INTO runs VALUES('r1','c','q1','f','" + c.r1_status + "','p','m',NULL,'t');"
                "INSERT INTO runs VALUES('r2','c','q2','f','completed','p','m',NULL,'t');" + c.before);
    auto recovered = recover_at_startup(store);
    ASSERT_TRUE(recovered) << recovered.error().message;
    // Sorting is on the joined text, so the expected rows must be listed in that order:
    // "open|...", then "process-cleanup...", then "tool-cleanup...".
    const std::string held = "SELECT invocation_id || '|' || domain FROM invocation_resource_holds ORDER BY 1";
    EXPECT_EQ(rows_of(db, held), c.after_recovery);

    std::vector<ProcessRow> ended;
    // Every confirmed id is saved as a process of r1, so a case may list just r1's records here.
    // An empty list is still passed to the save below, which must then succeed and release
    // nothing.
    for (const auto& id : c.confirmed)
      ended.push_back({id, "r1", "u", "interrupted", json::Object{{"status", "interrupted"}}});
    // The save runs inside a transaction opened and committed here, so the new record status and
    // the holds it frees become visible together.
    exec_ok(db, "BEGIN");
    ASSERT_TRUE(save_ended_processes(store, ended));
    exec_ok(db, "COMMIT");
    EXPECT_EQ(rows_of(db, held), c.after_confirmation);
    // Confirmation also rewrites the record: the status and the payload, inserted as '{}', must
    // now be those of the row passed in.
    for (const auto& id : c.confirmed) {
      EXPECT_EQ(rows_of(db, "SELECT status || '|' || payload FROM process_records WHERE id='" + id + "'"),
                Rows{R"(interrupted|{"status":"interrupted"})"});
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::store
