// The run host's one road of a call: what each way of journaling a call leaves in the invocation
// and action rows, whether the act runs at all, and what the model is given back.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_core/invocation.hpp"
#include "kovra/runtime/run_host/journaled_call.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::Outcome;
using agent_core::ToolResult;
using kovra::runtime::testing::MethodFixture;

struct CallFixture : MethodFixture {
  CallFixture() {
    add_run("r", "running");
    activate("r");
  }

  // A call of the run in `state`, planned for a tool that claims nothing.
  store::invocations::Ids call(const std::string& id, const std::string& state) {
    exec("INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
         "arguments,state,metadata) VALUES('" + id + "','c','r','resp','call-" + id + "',0,1,'write','{}','" + state +
         "','{\"definition\":{\"id\":\"write\",\"version\":1,\"description\":\"d\",\"schema\":{},"
         "\"effect\":\"write\",\"independent_read\":false,\"resources\":[],\"timeout_ms\":1000}}')");
    return {"c", "r", id};
  }
};

ToolResult with_outcome(Outcome outcome) {
  ToolResult result;
  result.outcome = outcome;
  result.data = json::Object{{"executed", true}};
  return result;
}

TEST(JournaledCall, EachWayOfJournalingLeavesItsRowsAndAnswer) {
  struct Case {
    std::string name;
    std::string state;                 // the invocation's state before the call
    bool action = false;               // journaled with an action row
    bool refusal_hook = false;         // a refused move reads as a result
    std::optional<Outcome> acts;       // the act's outcome; none: the act fails
    bool ran = false;                  // the act ran
    std::string invocation;            // the invocation's state after
    std::string actions;               // its action row's status, "" for none
    std::optional<std::string> answer; // the result's outcome; none: the call failed
  };
  const std::vector<Case> cases = {
      {"an action row, then its receipt", "validated", true, false, Outcome::succeeded, true, "executed", "executed",
       "succeeded"},
      {"an act that fails stands in for the effect and is receipted", "validated", true, false, std::nullopt, true,
       "uncertain", "uncertain", "uncertain"},
      {"carried out at once: no action row, no receipt", "validated", false, false, Outcome::failed, true, "executing",
       "", "failed"},
      {"carried out at once, its act's failure left to the engine", "validated", false, false, std::nullopt, true,
       "executing", "", std::nullopt},
      {"a call no longer dispatchable never acts", "planned", true, false, Outcome::succeeded, false, "planned", "",
       std::nullopt},
      {"the family reads the refused move as the model's result", "planned", false, true, Outcome::succeeded, false,
       "planned", "", "rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fixture of its own: a call left uncertain holds the run's resources for the next one.
    CallFixture fx;
    const auto ids = fx.call("inv-1", c.state);
    auto ran = std::make_shared<bool>(false);
    CallHooks hooks;
    if (c.action) hooks.action = json::Value(json::Object{{"kind", "write"}});
    hooks.effect = agent_types::Effect::write;
    if (c.refusal_hook) {
      hooks.refused = [](const Error&) { return std::optional<ToolResult>(with_outcome(Outcome::rejected)); };
    }
    hooks.act = [ran, acts = c.acts]() -> agent_core::ports::Task<Result<ToolResult>> {
      *ran = true;
      if (!acts) co_return Error::coded("tool_broke", "The tool broke");
      co_return with_outcome(*acts);
    };
    auto answered = fx.runtime.block_on(journaled_call(fx.services, ids, std::move(hooks), async::OutputGate()));
    EXPECT_EQ(*ran, c.ran);
    EXPECT_EQ(static_cast<bool>(answered), c.answer.has_value()) << (answered ? "" : answered.error().message);
    if (answered && c.answer) {
      EXPECT_EQ(agent_core::name(answered->outcome), *c.answer);
    }
    EXPECT_EQ(fx.rows("SELECT state FROM tool_invocations WHERE id='" + ids.invocation_id + "'"),
              std::vector<std::string>{c.invocation});
    const auto actions = fx.rows("SELECT status FROM actions WHERE id='" + ids.invocation_id + "'");
    EXPECT_EQ(actions, c.actions.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.actions});
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host
