// Durable resource holds: admission against held domains and live processes, settlement by
// outcome, cleanup holds.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// Tests the resource holds on a real SQLite state file in a temporary directory. tool() builds the
// definition handed to the hold functions, and call_row() stores the same kind of definition as
// JSON in tool_invocations, where the graphical clean-up looks for claimed devices. The
// table-driven tests share one database, so each case runs between BEGIN and ROLLBACK and starts
// without the rows of the case before it. Expectations are read back from the tables as rows
// joined with "|", which makes column and row order part of what is checked.
agent_types::ToolDefinition tool(std::vector<std::string> resources) {
  agent_types::ToolDefinition t;
  t.id = "tool";
  t.effect = agent_types::Effect::write;
  t.resources = std::move(resources);
  return t;
}

// A recorded call of the run `run_id`: its tool claims `resources`; `metadata` replaces the stored
// metadata when given.
std::string call_row(std::string_view id, std::string_view run_id, std::string_view state,
                     std::vector<std::string> resources, std::optional<std::string> metadata = std::nullopt) {
  // The arguments are spliced into the SQL text unescaped, so an id, state or metadata string
  // given here must hold no single quote. The statement ends in a semicolon so that several calls
  // can be joined with + into one script, as the "files and an mcp server" case does.
  auto definition = tool(std::move(resources));
  const std::string stored =
      metadata.value_or(json::to_string(json::Object{{"definition", json::to_json_value(definition)}}));
  return "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
         "arguments,metadata,state) VALUES('" +
         std::string(id) + "','c','" + std::string(run_id) + "','resp-" + std::string(id) +
         "','call',0,0,'tool','{}','" + stored + "','" + std::string(state) + "');";
}

// Two orders decide which holder is named. Requested domains are tried in request order: for
// {"files","computer"}, f on files is reported although g on graphical has the older row. Within
// one request the order of the conflict table counts, not row age: "process" names f on files
// before p on process, though p was inserted first.
TEST(StateHolds, AdmissionFindsTheFirstConflictInTableOrder) {
  // Holds made by r1 itself still conflict, but a running process of r1 does not; only processes
  // of other runs block admission. An isolated process is tolerated for "computer" alone and
  // blocks as soon as "files" is requested with it.
  const struct {
    const char* name;
    const char* setup;
    std::vector<std::string> resources;
    std::string expected;  // "" when admitted, else code|details
  } cases[] = {
      {"free", "", {"files"}, ""},
      {"files against process", "INSERT INTO invocation_resource_holds VALUES('old','r0','process')", {"files"},
       R"(resource_cleanup_pending|{"resource":"files","conflicting_invocation":"old"})"},
      {"process: files comes before process in the table",
       "INSERT INTO invocation_resource_holds VALUES('p','r0','process'),('f','r0','files')", {"process"},
       R"(resource_cleanup_pending|{"resource":"process","conflicting_invocation":"f"})"},
      {"first requested domain decides",
       "INSERT INTO invocation_resource_holds VALUES('g','r0','graphical'),('f','r0','files')", {"files", "computer"},
       R"(resource_cleanup_pending|{"resource":"files","conflicting_invocation":"f"})"},
      {"own run conflicts too", "INSERT INTO invocation_resource_holds VALUES('sibling','r1','files')", {"files"},
       R"(resource_cleanup_pending|{"resource":"files","conflicting_invocation":"sibling"})"},
      {"other mcp server", "INSERT INTO invocation_resource_holds VALUES('m','r0','mcp:beta')", {"mcp:alpha"}, ""},
      {"server against all of mcp", "INSERT INTO invocation_resource_holds VALUES('m','r0','mcp')", {"mcp:alpha"},
       R"(resource_cleanup_pending|{"resource":"mcp:alpha","conflicting_invocation":"m"})"},
      {"all of mcp against a server", "INSERT INTO invocation_resource_holds VALUES('m','r0','mcp:beta')", {"mcp"},
       R"(resource_cleanup_pending|{"resource":"mcp","conflicting_invocation":"m"})"},
      {"isolated process tolerated",
       "INSERT INTO process_records VALUES('pr','r0','u','running','{\"isolated_process\":true}','t')",
       {"computer"}, ""},
      {"isolated process with files",
       "INSERT INTO process_records VALUES('pr','r0','u','running','{\"isolated_process\":true}','t')",
       {"computer", "files"}, R"(resource_process_active|{"resource":"process"})"},
      {"unconfirmed cleanup", "INSERT INTO process_records VALUES('pr','r0','u','cleanup_unconfirmed','{}','t')",
       {"computer"}, R"(resource_process_active|{"resource":"process"})"},
      {"own run's process", "INSERT INTO process_records VALUES('pr','r1','u','running','{}','t')", {"files"}, ""},
      {"mcp makes no process check", "INSERT INTO process_records VALUES('pr','r0','u','running','{}','t')",
       {"mcp"}, ""},
  };
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db, "BEGIN");
    exec_ok(db, c.setup);
    // Taken after the setup rows are in, so a refusal can be shown to leave the holds exactly as
    // they were.
    const auto before = rows_of(db, "SELECT * FROM invocation_resource_holds ORDER BY rowid");
    auto admitted = holds::acquire_desktop(db, "inv", "r1", tool(c.resources));
    ASSERT_TRUE(admitted) << admitted.error().message;
    // The result has two layers: the outer one says whether the database work succeeded, the inner
    // one is empty on admission and carries the refusal otherwise. A conflict is therefore not an
    // error.
    if (c.expected.empty()) {
      EXPECT_FALSE(*admitted);
      // Admission writes one hold for each requested resource, so a request for one domain must
      // leave exactly one row under "inv".
      EXPECT_EQ(text_of(db, "SELECT count(*) FROM invocation_resource_holds WHERE invocation_id='inv'"),
                std::to_string(c.resources.size()));
    } else {
      ASSERT_TRUE(*admitted);
      EXPECT_EQ((*admitted)->code + "|" + json::to_string((*admitted)->evidence), c.expected);
      // A refused request must take nothing, not even the domains that were free, or a call that
      // never runs would block later ones.
      EXPECT_EQ(rows_of(db, "SELECT * FROM invocation_resource_holds ORDER BY rowid"), before);
    }
    exec_ok(db, "ROLLBACK");
  }
  // The last case has rolled back, so no transaction is open here. Admission reads the holds and
  // then writes its own, and it refuses to do that where the two steps could not be undone
  // together.
  auto outside = holds::acquire(db, "inv", "r1", tool({"files"}));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, holds::kAdmissionNeedsTransaction);
}

// Every case starts from the same four holds and differs in outcome, result and step journal. A
// plain failure frees all four, while worker_unconfirmed keeps all four, because the failure does
// not prove that the worker stopped.
TEST(StateHolds, SettlementReleasesWhatTheOutcomeAllows) {
  // The rows in kept are in alphabetical order because the check sorts by domain; a new case must
  // list them the same way.
  const struct {
    const char* name;
    const char* outcome;
    const char* result;
    bool steps_quiet;
    Rows kept;
  } cases[] = {
      {"failed", "failed", "{}", false, {}},
      {"worker unconfirmed", "failed", R"({"worker_unconfirmed":true})", false,
       {"computer", "files", "graphical", "process"}},
      {"pending", "pending", "{}", false, {"computer", "files", "graphical", "process"}},
      {"pending with its process known", "pending", R"({"id":"pr","unit":"u"})", false,
       {"computer", "files", "graphical"}},
      {"uncertain without settled steps", "uncertain", "{}", false, {"computer", "files", "graphical", "process"}},
      {"uncertain with quiet steps", "uncertain", "{}", true, {"files", "process"}},
  };
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db, "BEGIN");
    // The process record has id pr and unit u, the pair named by the result in "pending with its
    // process known". That match is what drops the process hold there; the plain pending case has
    // the same record but does not name it, so its process hold stays.
    exec_ok(db, "INSERT INTO invocation_resource_holds VALUES('inv','r1','files'),('inv','r1','process'),"
                "('inv','r1','computer'),('inv','r1','graphical');"
                "INSERT INTO process_records VALUES('pr','r1','u','exited','{}','t')");
    // Quiet steps need a full begin and finish with input_quiescent true. With that receipt an
    // uncertain outcome lets computer and graphical go, since no input is still on its way, but
    // files and process stay: four holds become two.
    if (c.steps_quiet) {
      ASSERT_TRUE(steps::begin(db, "inv", 0, json::Value("click")));
      ASSERT_TRUE(steps::finish(db, "inv", 0, json::parse(R"({"outcome":"failed","input_quiescent":true})").value()));
    }
    ASSERT_TRUE(holds::settle_with_processes(db, "inv", c.outcome, json::parse(c.result).value()));
    EXPECT_EQ(rows_of(db, "SELECT domain FROM invocation_resource_holds ORDER BY domain"), c.kept);
    exec_ok(db, "ROLLBACK");
  }
}

// Clean-up holds are owned by made-up invocation ids built from the kind of clean-up and the run,
// such as process-cleanup:r1, so they outlive the calls that caused them.
TEST(StateHolds, CleanupHoldsKeepTheRunPendingUntilConfirmed) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  exec_ok(db, "BEGIN");
  // This finalized computer call is what entitles r1 to a graphical hold; without it
  // mark_graphical_cleanup would report false and write no row.
  exec_ok(db, call_row("act", "r1", "finalized", {"computer"}));
  ASSERT_TRUE(holds::mark_tool_cleanup(db, "r1", tool({"files", "computer"})));
  auto holder = holds::mark_process_cleanup(db, "r1");
  ASSERT_TRUE(holder);
  EXPECT_EQ(*holder, "process-cleanup:r1");
  auto graphical = holds::mark_graphical_cleanup(db, "r1");
  ASSERT_TRUE(graphical) << graphical.error().message;
  EXPECT_TRUE(*graphical);
  exec_ok(db, "COMMIT");
  EXPECT_EQ(rows_of(db, "SELECT invocation_id, domain FROM invocation_resource_holds ORDER BY rowid"),
            (Rows{"tool-cleanup:r1:tool|files", "tool-cleanup:r1:tool|computer", "process-cleanup:r1|process",
                  "graphical-cleanup:r1|graphical"}));
  // The confirmation names only files although files and computer were marked for the same tool
  // id. The run must still stop being pending once the last clean-up is confirmed.
  ASSERT_TRUE(holds::confirm_tool_cleanup(db, "r1", tool({"files"})));
  ASSERT_TRUE(holds::confirm_process_cleanup(db, "r1"));
  // The graphical clean-up is still unconfirmed at this point, and that alone keeps the run
  // pending.
  EXPECT_TRUE(*holds::pending(db, "r1"));
  ASSERT_TRUE(holds::confirm_graphical_cleanup(db, "r1"));
  EXPECT_FALSE(*holds::pending(db, "r1"));
}

// A stopped run's device clean-up holds the screen only for a run that has something there to
// clear: one of its calls past planning claimed a device. A run that touched nothing holds nothing,
// so its stop refuses no call of another conversation.
TEST(StateHolds, AStoppedRunHoldsTheScreenOnlyWhereItUsedADevice) {
  // The state decides as much as the resource: a planned computer call does not count, but a
  // validated browser_isolated one does. A definition that cannot be decoded counts as a device
  // claim, so doubt leads to a hold rather than to a screen given away too early.
  const struct {
    const char* name;
    std::string calls;
    bool held;
  } cases[] = {
      {"no call", "", false},
      {"a shell command", call_row("x", "r1", "finalized", {"process"}), false},
      {"files and an mcp server",
       call_row("f", "r1", "executing", {"files"}) + call_row("m", "r1", "finalized", {"mcp:notes"}), false},
      {"a device call only planned", call_row("d", "r1", "planned", {"computer"}), false},
      {"another run's device call", call_row("d", "r0", "finalized", {"browser"}), false},
      {"a desktop action", call_row("d", "r1", "finalized", {"computer"}), true},
      {"a browser step under way",
       call_row("x", "r1", "finalized", {"process"}) + call_row("b", "r1", "executing", {"browser"}), true},
      {"the isolated browser", call_row("i", "r1", "validated", {"browser_isolated"}), true},
      {"a definition that does not read", call_row("u", "r1", "finalized", {}, R"({"definition":{"id":1}})"), true},
  };
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db, "BEGIN");
    exec_ok(db, c.calls);
    auto marked = holds::mark_graphical_cleanup(db, "r1");
    ASSERT_TRUE(marked) << marked.error().message;
    EXPECT_EQ(*marked, c.held);
    EXPECT_EQ(rows_of(db, "SELECT invocation_id, domain FROM invocation_resource_holds"),
              c.held ? Rows{"graphical-cleanup:r1|graphical"} : Rows{});
    EXPECT_EQ(*holds::pending(db, "r1"), c.held);
    exec_ok(db, "ROLLBACK");
  }
  // The run's calls are found through the run's index, not by a walk of every call.
  auto plan = db.prepare(
      "EXPLAIN QUERY PLAN SELECT json_extract(metadata,'$.definition') FROM tool_invocations "
      "WHERE run_id=?1 AND state<>'planned' AND json_valid(metadata)");
  ASSERT_TRUE(plan) << plan.error().message;
  std::string detail;
  // Column 3 of EXPLAIN QUERY PLAN is SQLite's readable detail text. The details of all plan rows
  // are joined, so the check does not depend on which row names the index.
  for (auto row = plan->step(); row && *row; row = plan->step()) detail += std::string(plan->column_text(3)) + ";";
  EXPECT_NE(detail.find("USING INDEX invocations_run (run_id=?)"), std::string::npos) << detail;
}

// The journal is written in two steps so that a crash between them stays visible: begin stores the
// action before it is carried out, and finish adds the receipt afterwards.
TEST(StateHolds, StepJournalRecordsIntentThenReceipt) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  // Step 2 is begun before step 0 on purpose; the read below must return them by index, not in the
  // order they were written.
  ASSERT_TRUE(steps::begin(db, "abc", 2, json::parse(R"({"do":"type"})").value()));
  ASSERT_TRUE(steps::begin(db, "abc", 0, json::parse(R"({"do":"click"})").value()));
  ASSERT_TRUE(steps::finish(db, "abc", 0, json::parse(R"({"outcome":"succeeded"})").value()));
  // A receipt is final and needs a begun step, and an index can be begun only once. The three
  // refusals must leave the records below unchanged.
  EXPECT_FALSE(steps::finish(db, "abc", 0, json::Value("again")));
  EXPECT_FALSE(steps::finish(db, "abc", 1, json::Value("never begun")));
  EXPECT_FALSE(steps::begin(db, "abc", 0, json::Value("twice")));
  auto records = steps::read(db, "abc");
  ASSERT_TRUE(records);
  // Step 2 has no receipt, so it reads as dispatching with outcome uncertain: its action may or
  // may not have happened. For step 0 the outcome is only "recorded"; the actual success stays
  // inside the receipt.
  EXPECT_EQ(json::to_string(*records),
            R"([{"step_id":"abc:0","index":0,"action":{"do":"click"},"receipt":{"outcome":"succeeded"},)"
            R"("state":"recorded","outcome":"recorded"},{"step_id":"abc:2","index":2,"action":{"do":"type"},)"
            R"("receipt":null,"state":"dispatching","outcome":"uncertain"}])");
  // One action that is not valid JSON fails the whole read, although step 0 is still intact, so a
  // caller never gets a journal with a step silently left out.
  exec_ok(db, "UPDATE action_steps SET action='{' WHERE step_index=2");
  EXPECT_FALSE(steps::read(db, "abc"));
}

}  // namespace
}  // namespace kovra::runtime::store
