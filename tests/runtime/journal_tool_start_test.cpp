// The engine's tool dispatch over the run journal when an earlier invocation still holds the call's
// resources: the journal refuses the start while the call is still planned, and the engine waits
// for another run's clean-up under way to release it, then tries again.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/base/async/clock.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace std::chrono_literals;
using namespace kovra::runtime::journal::testing;
using agent_types::Effect;
using Rows = std::vector<std::string>;
namespace fakes = agent_core::fakes;
namespace engine = agent_core::engine;

struct StartFixture : JournalFixture {
  store::StartedRun ending = start("req-ending");
  store::StartedRun calling = start("req-calling");
  // The ending run's tool, whose clean-up holds the files.
  agent_types::ToolDefinition cleanup = fakes::definition("shell", Effect::write, {"files"});
  std::shared_ptr<async::ManualClock> time = std::make_shared<async::ManualClock>();
  std::shared_ptr<fakes::FakeTool> tool = std::make_shared<fakes::FakeTool>(fakes::definition("edit"));
  std::optional<engine::Agent> agent;

  StartFixture() {
    auto made = engine::Agent::create(journal, std::make_shared<fakes::FakeModel>(),
                                      std::make_shared<fakes::FakePolicy>(), {tool});
    if (!made) throw std::runtime_error(made.error().message);
    agent.emplace(std::move(*made));
    agent->set_host(std::make_shared<fakes::FakeHost>());
  }

  // A planned call of the calling run to `tool`, as the model's answer stored it.
  agent_types::Invocation plan(const std::string& id) {
    auto guard = lock_for_test(*db->store);
    const auto stored = guard.connection().exec(
        "INSERT INTO tool_invocations(id,conversation_id,run_id,response_id,call_id,ordinal,call_sequence,tool,"
        "arguments,state) VALUES('" + id + "','" + calling.conversation_id + "','" + calling.run_id +
        "','resp','call-" + id + "',0,1,'edit','{}','planned')");
    if (!stored) throw std::runtime_error(stored.error().message);
    auto call = fakes::invocation(tool->definition(), json::Object(), id);
    call.session_id = calling.conversation_id;
    call.run_id = calling.run_id;
    return call;
  }

  async::Task<Result<agent_core::ToolResult>> dispatch(agent_types::Invocation call) {
    auto record = fakes::run_record(calling.run_id, calling.conversation_id);
    auto settings = record.input.settings;
    auto grant = record.input.grant;
    const engine::DispatchServices services{time, {}, {}, {}, {}};
    co_return co_await fakes::result_of(
        engine::dispatch_invocation(*agent, services, record, call, settings, grant, async::CancellationToken()));
  }

  std::string state_of(const std::string& id) {
    return rows("SELECT state FROM tool_invocations WHERE id='" + id + "'").at(0);
  }
};

TEST(JournalToolStart, AStartRefusedForAnotherRunsCleanupWaitsForItsReleaseThenRuns) {
  StartFixture fx;
  ASSERT_TRUE(fx.run(fx.journal->mark_tool_cleanup(fx.ending.run_id, fx.cleanup)));
  // The ending run's end claim is outstanding (on a domain the call does not claim itself, so the
  // call reaches its journal start).
  auto& locks = *fx.agent->locks();
  std::optional<agent_core::resources::Held> end_claim(
      locks.claim_end({fakes::definition("browse", Effect::write, {"browser_isolated"})}));

  auto pending = async::spawn(fx.runtime.executor(), fx.dispatch(fx.plan("inv-1")));
  ASSERT_TRUE(fakes::eventually([&] { return locks.end_waiting() == 1; }));  // refused once, waiting
  EXPECT_EQ(fx.state_of("inv-1"), "planned");
  EXPECT_EQ(fx.tool->executions.load(), 0);
  // The clean-up confirms its hold, then lets its end claim go: the call goes out.
  ASSERT_TRUE(fx.run(fx.journal->confirm_tool_cleanup(fx.ending.run_id, fx.cleanup)));
  EXPECT_EQ(locks.end_waiting(), 1u);
  end_claim.reset();
  auto joined = pending.join_blocking(std::chrono::seconds(60));
  ASSERT_TRUE(joined && joined->ok());
  auto result = std::move(*joined).value();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, agent_core::Outcome::succeeded);
  EXPECT_EQ(fx.tool->executions.load(), 1);
  EXPECT_EQ(fx.state_of("inv-1"), "validated");
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events WHERE kind='tool.started'"), Rows{"1"});

  // With no clean-up under way the refusal is the call's answer at once, and the call stays planned.
  ASSERT_TRUE(fx.run(fx.journal->mark_tool_cleanup(fx.ending.run_id, fx.cleanup)));
  auto refused = fx.run(fx.dispatch(fx.plan("inv-2")));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->outcome, agent_core::Outcome::rejected);
  EXPECT_EQ(refused->data.at("code"), "resource_cleanup_pending");
  EXPECT_EQ(fx.state_of("inv-2"), "planned");
  EXPECT_EQ(fx.tool->executions.load(), 1);
  EXPECT_EQ(fx.rows("SELECT count(*) FROM runtime_events WHERE kind='tool.started'"), Rows{"1"});
}

}  // namespace
}  // namespace kovra::runtime::journal
