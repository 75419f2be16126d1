// The take-up of child agents after start-up: held back by the update gate, stopped by a journal
// failure, and otherwise ending with a run started in every parent that has unread reports.

#include <gtest/gtest.h>

#include <algorithm>

#include "agent-core/fakes.hpp"
#include "kovra/base/async/runtime.hpp"
#include "kovra/runtime/session/agents.hpp"

namespace kovra::runtime::session {
namespace {

namespace fakes = agent_core::fakes;

TEST(ResumeAgents, GateAndJournalDecideWhetherParentsAreStarted) {
  struct Case {
    const char* name;
    bool installing;
    bool update_required;
    bool journal_fails;
    std::vector<std::string> started;
  };
  const std::vector<Case> cases = {
      {"open", false, false, false, {"start_run:parent-a", "start_run:parent-b"}},
      {"installing", true, false, false, {}},
      {"update required", false, true, false, {}},
      {"journal failing", false, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime runtime{async::RuntimeOptions{.threads = 2}};
    auto journal = std::make_shared<fakes::FakeJournal>();
    auto host = std::make_shared<fakes::FakeHost>();
    journal->waiting_parents = {"parent-a", "parent-b"};
    if (c.journal_fails) {
      journal->agent_failures.emplace("children_with_reports", Error::coded("db", "down"));
    }
    auto agent = agent_core::engine::Agent::create(journal, std::make_shared<fakes::FakeModel>(),
                                                   std::make_shared<fakes::FakePolicy>(), {});
    ASSERT_TRUE(agent);
    agent->set_host(host);
    services::UpdateGate gate;
    gate.installing = c.installing;
    gate.desktop_update_required = c.update_required;

    fakes::run(runtime, resume_agents(gate, *agent, {}));
    const auto log = [&] {
      std::lock_guard lock(host->mutex);
      auto sorted = host->log;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    };
    if (!c.started.empty()) {
      EXPECT_TRUE(fakes::eventually([&] { return log().size() >= c.started.size(); }));
    }
    EXPECT_EQ(log(), c.started);
    // The gate is given back: an install may be prepared once the take-up is over.
    EXPECT_TRUE(gate.try_exclusive());
  }
}

}  // namespace
}  // namespace kovra::runtime::session
