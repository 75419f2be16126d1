// The machine a run's instructions describe is probed once per run: the probe a run was first
// loaded or begun with describes it at every later load while it is live, and a run that ended is
// probed afresh. The probe here answers a display on every other call, which the instructions
// show, so a load tells which probe described it.

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;

struct CountingProbe {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

  HostProbe probe() const {
    return [calls = calls] {
      const bool display = ++*calls % 2 == 1;
      tools_common::permissions::Host host;
      host.sandbox_available = [] { return false; };
      host.display_available = [display] { return display; };
      host.login_shell = [] { return std::string("/bin/sh"); };
      return host;
    };
  }
};

TEST(JournalRunHosts, ALiveRunKeepsTheHostItWasFirstDescribedAgainst) {
  JournalFixture fx;
  CountingProbe probes;
  RuntimeJournal journal(fx.db, probes.probe());
  const auto run = fx.start("req-1");

  auto first = fx.run(journal.load_run(run.run_id));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*probes.calls, 1);
  auto again = fx.run(journal.load_run(run.run_id));
  ASSERT_TRUE(again);
  auto latest = fx.run(journal.latest_run(run.conversation_id));
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(*probes.calls, 1);
  EXPECT_EQ(again->input.system, first->input.system);
  EXPECT_EQ((*latest)->input.system, first->input.system);

  // A run that ended forgets its host, and an ended run keeps none.
  ASSERT_TRUE(fx.run(journal.run_status(run.run_id, "completed", std::nullopt)));
  auto ended = fx.run(journal.load_run(run.run_id));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*probes.calls, 2);
  EXPECT_NE(ended->input.system, first->input.system);
  auto latest_ended = fx.run(journal.latest_run(run.conversation_id));
  ASSERT_TRUE(latest_ended && *latest_ended);
  EXPECT_EQ(*probes.calls, 3);
  EXPECT_EQ((*latest_ended)->input.system, first->input.system);

  // A run the journal begins is described by the probe made for its beginning.
  agent_types::RunInput input = ended->input;
  input.request_id = "follow-1";
  input.prompt = "Now the budget";
  auto begun = fx.run(journal.begin_follow_up_run(input));
  ASSERT_TRUE(begun) << begun.error().message;
  EXPECT_EQ(*probes.calls, 4);
  auto begun_again = fx.run(journal.load_run(begun->id));
  ASSERT_TRUE(begun_again);
  EXPECT_EQ(*probes.calls, 4);
  EXPECT_EQ(begun_again->input.system, begun->input.system);
}

TEST(JournalRunHosts, LoadsThatFindNoRunAnswerAsBefore) {
  JournalFixture fx;
  CountingProbe probes;
  RuntimeJournal journal(fx.db, probes.probe());

  auto missing = fx.run(journal.load_run("no-such-run"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "run_not_found");
  auto none = fx.run(journal.latest_run("no-such-conversation"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // The latest run of a conversation that has none needs no probe.
  EXPECT_EQ(*probes.calls, 1);
}

}  // namespace
}  // namespace kovra::runtime::journal
