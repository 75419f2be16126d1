// The receipt an action takes from its call's outcome, through both ways an action is journaled: a
// files, process or MCP call ends `failed` when it did not succeed, while an admitted desktop or
// browser batch says whether it was dispatched, so a failed, cancelled or pending batch is
// `executed` (its steps may have reached the screen).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/local_dispatch.hpp"
#include "kovra/runtime/run_host/step_context.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::Outcome;
using kovra::runtime::testing::MethodFixture;

struct ReceiptFixture : MethodFixture {
  ReceiptFixture() {
    add_run("r", "running");
    activate("r");
  }

  // A validated call of the run, planned for a tool that claims nothing.
  store::invocations::Ids call(const std::string& id) {
    exec("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
         "arguments,state,metadata) VALUES('" + id + "','c','r','resp','call-" + id + "',0,1,'desktop_action','{}',"
         "'validated','{\"definition\":{\"id\":\"desktop_action\",\"version\":1,\"description\":\"d\",\"schema\":{},"
         "\"effect\":\"read\",\"independent_read\":true,\"resources\":[],\"timeout_ms\":1000}}')");
    return {"c", "r", id};
  }

  Result<void> through_local_dispatch(const store::invocations::Ids& ids, agent_core::ToolResult result) {
    KOVRA_TRY_VOID(runtime.block_on(journal_dispatch(services, ids, json::Object{{"kind", "write"}})));
    return runtime.block_on(record_receipt(services, ids.invocation_id, std::move(result)));
  }

  Result<void> through_step_context(const store::invocations::Ids& ids, agent_core::ToolResult result) {
    StepContext context(services, ids, json::Object{{"actions", json::Array()}}, 1, async::CancellationToken(), true,
                        false);
    KOVRA_TRY_VOID(runtime.block_on(context.admit()));
    return runtime.block_on(context.record_outcome(std::move(result)));
  }
};

TEST(ActionReceipts, EachJournalGivesAnOutcomeItsOwnReceipt) {
  struct Case {
    Outcome outcome;
    std::string call;
    std::string batch;
  };
  const std::vector<Case> cases = {
      {Outcome::succeeded, "executed", "executed"}, {Outcome::rejected, "rejected", "rejected"},
      {Outcome::failed, "failed", "executed"},      {Outcome::cancelled, "failed", "executed"},
      {Outcome::pending, "failed", "executed"},     {Outcome::uncertain, "uncertain", "uncertain"},
  };
  ReceiptFixture fx;
  int n = 0;
  for (const auto& c : cases) {
    agent_core::ToolResult result;
    result.outcome = c.outcome;
    for (const bool batch : {false, true}) {
      SCOPED_TRACE(std::string(agent_core::name(c.outcome)) + (batch ? " (desktop batch)" : " (local call)"));
      const auto ids = fx.call("inv-" + std::to_string(n++));
      auto recorded = batch ? fx.through_step_context(ids, result) : fx.through_local_dispatch(ids, result);
      ASSERT_TRUE(recorded) << recorded.error().message;
      // The action and its invocation take the same word.
      EXPECT_EQ(fx.rows("SELECT a.status||'|'||i.state FROM actions a JOIN tool_invocations i ON i.id=a.id "
                        "WHERE a.id='" + ids.invocation_id + "'"),
                std::vector<std::string>{(batch ? c.batch : c.call) + "|" + (batch ? c.batch : c.call)});
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
