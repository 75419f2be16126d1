// A child agent over the state database: the spawn task creates the child, its driver executes the
// child's first run, and the run's end writes the child's report into the parent's running run.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent-core/fakes.hpp"
#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/base/uuid.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
namespace agents = agent_core::agents;
namespace engine = agent_core::engine;
namespace fakes = agent_core::fakes;

// Follows one child agent from spawn to report against a real store, with a fake model, policy and
// host. The spawn task creates the child and its run, and the executor given here stands for the
// run loop: it writes the assistant's answer to the transcript and then marks the run completed.
// That completion turns the answer into a report and queues it as input for the parent's run. The
// driver works alongside the test, so the outcome is polled for before the rows are read.
TEST(ChildAgentOnTheStore, SpawnRunsTheChildAndItsReportReachesTheParent) {
  JournalFixture fx;
  const auto parent = fx.start("req-parent");
  auto made = engine::Agent::create(fx.journal, std::make_shared<fakes::FakeModel>(),
                                    std::make_shared<fakes::FakePolicy>(), {});
  ASSERT_TRUE(made);
  auto host = std::make_shared<fakes::FakeHost>();
  made->set_host(host);
  const engine::Agent agent = *made;

  // The child's run answers and ends, as the run loop would record it.
  agents::RunExecutor execute = [&fx](engine::Agent child, engine::RunControl control) -> async::Task<Result<void>> {
    {
      // The guard lives only in this inner block, so the store lock is released before the
      // co_await below.
      auto guard = lock_for_test(*fx.db->store);
      // The conversation is taken from the run's own row, so the message lands in the child's
      // conversation and not the parent's. It must be written before the status changes, because
      // the report takes its text from it.
      const std::string sql =
          "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) SELECT conversation_id,id,'message',"
          R"('{"role":"assistant","parts":[{"kind":"text","text":"Found three files."}]}','t' FROM runs WHERE id=')" +
          control.run_id + "'";
      if (!guard.connection().exec(sql)) co_return Error::coded("test", "transcript not written");
    }
    co_return co_await child.journal()->run_status(control.run_id, "completed", std::nullopt);
  };

  agents::SpawnRequest request;
  request.parent_run = parent.run_id;
  request.parent_invocation = "inv-scout";
  request.name = "scout";
  request.max_depth = 1;
  request.max_children = 4;
  request.input.session_id = uuid::v4();
  request.input.request_id = "spawn-scout";
  request.input.prompt = "Look around";
  request.input.settings.model = "m1";
  request.input.grant.revision = 1;
  request.input.grant.principal = "desktop";
  request.input.grant.scope = json::parse(R"({"version":3,"revision":1,"mode":"supervised"})").value();
  // The session id is new and becomes the child's conversation; it is kept here to ask the
  // registry about the child at the end.
  const auto child = request.input.session_id;

  auto spawned = fx.run(agents::spawn_task(agents::Drivers{agent, execute}, parent.conversation_id, request));
  ASSERT_TRUE(spawned) << spawned.error().message;
  ASSERT_TRUE(spawned->created);

  const auto reported = [&] {
    return fx.rows("SELECT delivery FROM agent_reports") == std::vector<std::string>{"queued"};
  };
  // A queued report is the sign that the child's run has ended, so the checks after it read the
  // tables once without polling.
  ASSERT_TRUE(fakes::eventually(reported));
  EXPECT_EQ(fx.rows("SELECT status FROM runs WHERE id='" + spawned->run.id + "'"),
            std::vector<std::string>{"completed"});
  EXPECT_EQ(fx.rows("SELECT json_extract(payload,'$.text') FROM agent_reports"),
            std::vector<std::string>{"Found three files."});
  // The input hangs on the parent's run id and is still pending, as nothing in this test carries
  // the parent's run further.
  EXPECT_EQ(fx.rows("SELECT count(*) FROM queued_inputs WHERE run_id='" + parent.run_id +
                    "' AND kind='agent_report' AND status='pending'"),
            std::vector<std::string>{"1"});
  // The driver lets go of the child once nothing is left to run.
  EXPECT_TRUE(fakes::eventually([&] { return !agent.registry()->driving(child); }));
  // The host's log is shared with the driver's work, so it is read under the host's mutex.
  std::lock_guard lock(host->mutex);
  EXPECT_EQ(host->log.front(), "run_started:" + spawned->run.id);
}

}  // namespace
}  // namespace kovra::runtime::journal
