// Every resource hold a call takes, against every way the call can end: which event gives the hold
// back (the receipt, the end of a worker given up on, the next start, or the confirmation at that
// start that the call's processes are gone), and that none outlives the next start once no process
// of the call remains. The events are the journal's and the start-up's own, on a real state
// database; the processes are records as the shell tool would leave them.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/runtime/device_tools/device_journal.hpp"
#include "kovra/runtime/journal/invocation_moves.hpp"
#include "kovra/runtime/journal/reconciliation.hpp"
#include "kovra/runtime/store/action_steps.hpp"
#include "kovra/runtime/store/device_invocations.hpp"
#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
using agent_core::Outcome;
using agent_core::ToolResult;

// A tool as the planner stores it, by the domain it holds.
struct Tool {
  std::string domain;
  std::string id;
  std::string resource;
  bool steps = false;    // a batch of interface steps, journaled one by one
  bool process = false;  // starts a command the shell tool records
};

const std::vector<Tool> kTools = {
    {"files", "write", "files"},
    {"process", "exec", "process", false, true},
    {"computer", "desktop_action", "computer", true},
    {"graphical", "browser_action", "browser", true},
    {"browser_isolated", "browser_action", "browser_isolated", true},
};

agent_types::ToolDefinition definition(const Tool& tool) {
  agent_types::ToolDefinition d;
  d.id = tool.id;
  d.version = tool.steps ? 2 : 1;
  d.description = tool.id;
  d.schema = json::Object{{"type", "object"}};
  d.effect = agent_types::Effect::write;
  d.resources = {tool.resource};
  d.timeout_ms = 1000;
  return d;
}

ToolResult result(Outcome outcome, json::Object data) {
  ToolResult out;
  out.outcome = outcome;
  out.data = json::Value(std::move(data));
  return out;
}

// What the tool answers when it ran to its end (for a command, its status record).
ToolResult answered(const Tool& tool, Outcome outcome, std::string_view status) {
  if (tool.process) {
    return result(outcome, {{"id", "p-1"}, {"unit", "u-1"}, {"status", status},
                            {"exit_code", outcome == Outcome::succeeded ? 0 : 1}});
  }
  return result(outcome, {{"status", status}, {"executed", true}});
}

// How a call ends, as the journal and the start-up see it.
struct Ending {
  std::string name;
  int steps_begun = 0;     // of a batch: steps whose intent was written before the end
  int steps_recorded = 0;  // and of those, whose receipt came back
  std::optional<std::string> record;  // the status the command's record is left in
  // The receipt the call's result is recorded with, and whether its action got one too.
  std::function<std::optional<ToolResult>(const Tool&)> receipt;
  bool action_receipt = false;
  // A worker given up on that ends later, with what it answers.
  std::function<std::optional<ToolResult>(const Tool&)> worker_end;
  bool killed = false;  // the runtime is killed before the call's result is recorded
};

std::optional<ToolResult> none(const Tool&) { return std::nullopt; }

ToolResult unconfirmed(agent_types::Effect effect) {
  using agent_core::invocation::WorkerUnconfirmed;
  return agent_core::invocation::from_execution_error(
             WorkerUnconfirmed{std::string(WorkerUnconfirmed::kCancelUnconfirmed)}.error(), effect)
      .value();
}

const std::vector<Ending> kEndings = {
    {"succeeded", 1, 1, "exited",
     [](const Tool& t) { return std::optional(answered(t, Outcome::succeeded, "exited")); }, true, none},
    {"failed", 1, 1, "exited",
     [](const Tool& t) { return std::optional(answered(t, Outcome::failed, "exited")); }, true, none},
    {"cancelled and confirmed", 1, 1, "cancelled",
     [](const Tool& t) { return std::optional(answered(t, Outcome::cancelled, "cancelled")); }, true, none},
    // The worker did not stop within its grace: its action keeps no receipt, the call's result
    // says the cancel is unconfirmed; the command goes on and ends.
    {"cancel unconfirmed", 1, 0, "exited",
     [](const Tool&) { return std::optional(unconfirmed(agent_types::Effect::write)); }, false,
     [](const Tool& t) { return std::optional(answered(t, Outcome::succeeded, "exited")); }},
    {"runtime killed before the first step", 0, 0, std::nullopt, none, false, none, true},
    // For a command: killed while it runs; its worker ends with the runtime's lease.
    {"runtime killed during a step", 1, 0, "running", none, false, none, true},
    {"runtime killed after the last step", 1, 1, "exited", none, false, none, true},
    // The surface's helper died under the call: the outcome of its step is unknown. A command's
    // worker killed leaves its group's end unconfirmed.
    {"helper killed", 1, 0, "cleanup_unconfirmed",
     [](const Tool& t) {
       if (t.process) {
         return std::optional(result(Outcome::uncertain, {{"id", "p-1"}, {"unit", "u-1"},
                                                          {"status", "cleanup_unconfirmed"},
                                                          {"code", "process_cleanup_unconfirmed"},
                                                          {"worker_unconfirmed", true}}));
       }
       return std::optional(
           agent_core::invocation::from_execution_error(Error::coded("computer_session", "Capture transport ended"),
                                                        agent_types::Effect::write)
               .value());
     },
     false, none},
};

// The event after which the call first holds nothing.
struct Expected {
  std::string domain, ending, released_by;
};

// A write has no steps and starts nothing: however the runtime's end cuts it, the rows it leaves
// are those of a kill before its result.
const std::vector<Expected> kReleases = {
    // The file holds go with any recorded result.
    {"files", "succeeded", "receipt"},
    {"files", "failed", "receipt"},
    {"files", "cancelled and confirmed", "receipt"},
    {"files", "cancel unconfirmed", "receipt"},
    {"files", "runtime killed before the first step", "start"},
    // A command holds the process domain until its worker is confirmed gone.
    {"process", "succeeded", "receipt"},
    {"process", "failed", "receipt"},
    {"process", "cancelled and confirmed", "receipt"},
    {"process", "cancel unconfirmed", "worker end"},
    {"process", "runtime killed before the first step", "start"},
    {"process", "runtime killed during a step", "processes confirmed"},
    {"process", "runtime killed after the last step", "start"},
    {"process", "helper killed", "processes confirmed"},
    // An interface batch whose outcome stays unknown waits for the process that sent its steps.
    {"computer", "succeeded", "receipt"},
    {"computer", "failed", "receipt"},
    {"computer", "cancelled and confirmed", "receipt"},
    {"computer", "cancel unconfirmed", "worker end"},
    {"computer", "runtime killed before the first step", "start"},
    {"computer", "runtime killed during a step", "start"},
    {"computer", "runtime killed after the last step", "start"},
    {"computer", "helper killed", "start"},
    {"graphical", "succeeded", "receipt"},
    {"graphical", "failed", "receipt"},
    {"graphical", "cancelled and confirmed", "receipt"},
    {"graphical", "cancel unconfirmed", "worker end"},
    {"graphical", "runtime killed before the first step", "start"},
    {"graphical", "runtime killed during a step", "start"},
    {"graphical", "runtime killed after the last step", "start"},
    {"graphical", "helper killed", "start"},
    {"browser_isolated", "succeeded", "receipt"},
    {"browser_isolated", "failed", "receipt"},
    {"browser_isolated", "cancelled and confirmed", "receipt"},
    {"browser_isolated", "cancel unconfirmed", "worker end"},
    {"browser_isolated", "runtime killed before the first step", "start"},
    {"browser_isolated", "runtime killed during a step", "start"},
    {"browser_isolated", "runtime killed after the last step", "start"},
    {"browser_isolated", "helper killed", "start"},
};

const Tool& tool_of(const std::string& domain) {
  for (const auto& tool : kTools) {
    if (tool.domain == domain) return tool;
  }
  throw std::runtime_error("no tool holds " + domain);
}

const Ending& ending_of(const std::string& name) {
  for (const auto& ending : kEndings) {
    if (ending.name == name) return ending;
  }
  throw std::runtime_error("no ending " + name);
}

void add_call(sqlite::Database& db, const store::StartedRun& run, const std::string& id, const Tool& tool) {
  const std::string metadata = json::to_string(json::Object{{"definition", definition(tool).to_value()}});
  ASSERT_TRUE(sqlite::exec(db,
                           "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,"
                           "call_sequence,tool,arguments,metadata,state) VALUES(?1,?2,?3,'resp',?1,0,1,?4,'{}',?5,"
                           "'validated')",
                           std::string_view(id), std::string_view(run.conversation_id), std::string_view(run.run_id),
                           std::string_view(tool.id), std::string_view(metadata)));
}

// The journal's move to executing, with the call's claim on its domain.
void admit(store::Store::Locked& store, const store::StartedRun& run, const std::string& id, const Tool& tool) {
  const invocation::Ids ids{run.conversation_id, run.run_id, id};
  const json::Value action = json::Object{{"driver", tool.id}};
  if (!tool.steps) {
    ASSERT_TRUE(invocation::dispatch(store, ids, action));
    return;
  }
  auto tx = store.transaction();
  ASSERT_TRUE(tx);
  auto dispatched = invocation::dispatch_steps(store, ids, action, 1);
  ASSERT_TRUE(dispatched) << dispatched.error().message;
  ASSERT_TRUE(tx->commit());
}

// The runtime's next start: the store's recovery with the journal's reconciliation, then the
// settlement of the lent calls left open.
void start_again(JournalFixture& fx) {
  auto guard = lock_for_test(*fx.db->store);
  store::RecoveryOptions options;
  options.reconcile_invocations = startup_reconciliation(*fx.db->feed);
  auto recovered = store::recover_at_startup(guard, options);
  ASSERT_TRUE(recovered) << recovered.error().message;
  ASSERT_TRUE(device_tools::settle_interrupted(guard));
}

// The start's process recovery, once the workers of the records left live are gone.
void confirm_processes(JournalFixture& fx) {
  auto guard = lock_for_test(*fx.db->store);
  auto live = store::live_process_records(guard);
  ASSERT_TRUE(live);
  for (auto& row : *live) row.status = "interrupted";
  auto tx = guard.transaction();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(store::save_ended_processes(guard, *live));
  ASSERT_TRUE(tx->commit());
}

TEST(HoldEndings, EveryHoldEndsWithItsCallOrAtTheNextStartOnceNothingOfItRuns) {
  JournalFixture fx;
  int n = 0;
  for (const auto& expected : kReleases) {
    SCOPED_TRACE(expected.domain + " / " + expected.ending);
    const Tool& tool = tool_of(expected.domain);
    const Ending& ending = ending_of(expected.ending);
    const auto run = fx.start("req-" + std::to_string(++n));
    const std::string id = "call-" + std::to_string(n);
    const std::string held = "SELECT domain FROM invocation_resource_holds WHERE invocation_id='" + id + "'";
    std::vector<std::string> events;  // the events after which the call held nothing
    const auto note = [&](std::string_view event) {
      if (fx.rows(held).empty()) events.emplace_back(event);
    };
    {
      auto guard = lock_for_test(*fx.db->store);
      auto& db = guard.connection();
      add_call(db, run, id, tool);
      admit(guard, run, id, tool);
      ASSERT_EQ(store::testing::rows_of(db, held), std::vector<std::string>{expected.domain});
      if (tool.steps) {
        for (int step = 0; step < ending.steps_begun; ++step) {
          ASSERT_TRUE(store::steps::begin(db, id, static_cast<std::uint64_t>(step), json::Object{{"kind", "press"}}));
        }
        for (int step = 0; step < ending.steps_recorded; ++step) {
          ASSERT_TRUE(store::steps::finish(db, id, static_cast<std::uint64_t>(step),
                                           json::Object{{"outcome", "succeeded"},
                                                        {"result", json::Object{{"executed", true}}}}));
        }
      }
      if (tool.process && ending.record) {
        const json::Value payload = json::Object{{"id", "p-" + id}, {"unit", "u-1"}, {"status", *ending.record}};
        ASSERT_TRUE(store::upsert_process_record(guard, "p-" + id, run.run_id, "u-1", *ending.record, payload));
      }
    }
    if (auto receipt = ending.receipt(tool)) {
      if (ending.action_receipt) {
        auto guard = lock_for_test(*fx.db->store);
        const auto rule = tool.steps ? store::invocations::batch_receipt : store::invocations::call_receipt;
        ASSERT_TRUE(invocation::record_receipt(guard, id, *receipt, rule));
      }
      auto finished = fx.run(fx.journal->finish_tool(id, *receipt));
      ASSERT_TRUE(finished) << finished.error().message;
      note("receipt");
    }
    if (auto own = ending.worker_end(tool)) {
      ASSERT_TRUE(fx.run(fx.journal->settle_abandoned_call(id, *own)));
      note("worker end");
    }
    start_again(fx);
    note("start");
    confirm_processes(fx);
    note("processes confirmed");
    if (events.empty()) {
      ADD_FAILURE() << "still held: " << ::testing::PrintToString(fx.rows(held));
      continue;
    }
    EXPECT_EQ(events.front(), expected.released_by) << ::testing::PrintToString(events);
    EXPECT_EQ(events.back(), "processes confirmed");
    // The call's result tells what is known of it, whatever gave its hold back.
    if (ending.killed) {
      const auto told = fx.rows("SELECT json_extract(result,'$.outcome') || '|' || json_extract(result,'$.data.code') "
                                "FROM tool_invocations WHERE id='" + id + "'");
      const std::string expected_told = tool.steps && ending.steps_begun == 0
                                            ? "rejected|interrupted_before_dispatch"
                                            : "uncertain|outcome_unknown";
      EXPECT_EQ(told, std::vector<std::string>{expected_told});
    }
  }
}

// The calls this device ran for cloud runs: a lent call the runtime's end cut short gives its
// holds back at the next start once nothing of it runs, an unconfirmed cancel included.
TEST(HoldEndings, LentCallsCutShortAreGivenBackAtTheNextStart) {
  struct Case {
    std::string name;
    std::string tool;                  // its domain
    bool unconfirmed_cancel = false;   // its result was recorded with the cancel unconfirmed
    std::optional<std::string> record; // its command's record, left live
    std::string released_by;
  };
  const std::vector<Case> cases = {
      {"a batch killed during a step", "computer", false, std::nullopt, "start"},
      {"a write killed before its result", "files", false, std::nullopt, "start"},
      {"a command whose cancel was unconfirmed, its record left running", "process", true, "running",
       "processes confirmed"},
      {"a command whose cancel was unconfirmed, ended before the kill", "process", true, std::nullopt, "start"},
  };
  JournalFixture fx;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Tool& tool = tool_of(c.tool);
    const std::string cloud_run = "cloud-run-" + std::to_string(++n);
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(n);
    const std::string held = "SELECT domain FROM invocation_resource_holds WHERE invocation_id='" + id + "'";
    {
      auto guard = lock_for_test(*fx.db->store);
      auto& db = guard.connection();
      agent_types::Invocation call;
      call.id = id;
      call.run_id = cloud_run;
      call.tool = definition(tool);
      call.fingerprint = "f";
      auto tx = guard.transaction();
      ASSERT_TRUE(tx);
      ASSERT_TRUE(store::device_invocations::insert_accepted(
          db, {id, "f", "account-a", cloud_run, json::to_string(call.to_value()), "t"}));
      auto refused = store::holds::acquire_desktop(db, id, cloud_run, call.tool);
      ASSERT_TRUE(refused && !*refused);
      ASSERT_TRUE(*store::device_invocations::mark_dispatching(db, id, "f"));
      if (tool.steps) {
        ASSERT_TRUE(store::steps::begin(db, id, 0, json::Object{{"kind", "press"}}));
      }
      if (c.unconfirmed_cancel) {
        const auto stored = unconfirmed(agent_types::Effect::write);
        ASSERT_TRUE(*store::device_invocations::record_result(db, id, "f", stored.to_json()));
        ASSERT_TRUE(store::holds::settle_with_processes(db, id, "uncertain", stored.data));
      }
      if (c.record) {
        ASSERT_TRUE(store::upsert_process_record(guard, "p-" + id, cloud_run, "u-1", *c.record, json::Object{}));
      }
      ASSERT_TRUE(tx->commit());
    }
    ASSERT_EQ(fx.rows(held), std::vector<std::string>{c.tool});
    start_again(fx);
    EXPECT_EQ(fx.rows(held).empty(), c.released_by == "start");
    confirm_processes(fx);
    EXPECT_TRUE(fx.rows(held).empty());
    EXPECT_EQ(fx.rows("SELECT state FROM device_invocations WHERE id='" + id + "'"),
              std::vector<std::string>{"finished"});
  }
}

}  // namespace
}  // namespace kovra::runtime::journal
