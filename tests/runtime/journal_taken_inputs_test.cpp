// What taking a queued input does to the run: a model change becomes its stored settings, a grant
// change its stored grant, and a change that cannot apply stays pending.

#include <gtest/gtest.h>

#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using testing::JournalFixture;
using Rows = std::vector<std::string>;

// The fixture starts each run with a stored grant at revision 1, and a change is taken only if its
// revision is the same or one higher. Revision 2 moves the grant, 1 leaves it as it is, and 3
// skips a step and is refused.
TEST(JournalTakenInputs, GrantChangesMoveTheStoredGrantOneRevision) {
  struct Case {
    std::string name;
    std::string grant;
    std::string failure;  // empty: taken
    std::string revision;  // stored afterwards
  };
  // The case with another principal uses revision 2, which would otherwise be taken, so the
  // principal alone causes its refusal.
  const std::vector<Case> cases = {
      {"next revision",
       R"({"revision":2,"principal":"desktop","scope":{"version":3,"revision":2,"mode":"supervised"}})", "", "2"},
      {"same revision again", R"({"revision":1,"principal":"desktop","scope":{"version":3,"revision":1}})", "", "1"},
      {"revision skipped", R"({"revision":3,"principal":"desktop","scope":{"version":3,"revision":3}})",
       "Invalid grant transition", "1"},
      {"another principal", R"({"revision":2,"principal":"remote","scope":{"version":3,"revision":2}})",
       "Invalid grant principal", "1"},
  };
  for (const auto& c : cases) {
    // A new database for each case lets the queries below go without a WHERE clause, since they
    // expect exactly one row.
    JournalFixture fx;
    const auto started = fx.start("req-1");
    ports::QueuedInput input{started.run_id, "g1", "grant", json::parse(c.grant).value()};
    // Queueing succeeds for the bad grants too; the transition and the principal are checked when
    // the input is taken.
    ASSERT_TRUE(fx.run(fx.journal->queue_input(input))) << c.name;
    auto taken = fx.run(fx.journal->take_queued_inputs(started.run_id, "grant"));
    if (c.failure.empty()) {
      ASSERT_TRUE(taken) << c.name << ": " << taken.error().message;
      ASSERT_EQ(taken->size(), 1u) << c.name;
      EXPECT_EQ(taken->front().payload, input.payload) << c.name;
    } else {
      ASSERT_FALSE(taken) << c.name;
      EXPECT_EQ(taken.error().message, c.failure) << c.name;
    }
    // A refused take must leave the input pending and, as the next check shows, the stored
    // revision at 1.
    EXPECT_EQ(fx.rows("SELECT status FROM queued_inputs"), Rows{c.failure.empty() ? "consumed" : "pending"}) << c.name;
    EXPECT_EQ(fx.rows("SELECT json_extract(payload,'$.permissions.revision') FROM run_configurations"),
              Rows{c.revision})
        << c.name;
  }
}

TEST(JournalTakenInputs, ModelChangeBecomesTheRunsSettings) {
  JournalFixture fx;
  const auto started = fx.start("req-1");
  auto settings =
      json::parse(R"({"provider":"anthropic","model":"claude-sonnet-4-5","locale":"en","context_window":200000,)"
                  R"("max_output_tokens":1024})");
  ports::QueuedInput input{started.run_id, "m1", "model", *settings};
  ASSERT_TRUE(fx.run(fx.journal->queue_input(input)));
  auto taken = fx.run(fx.journal->take_queued_inputs(started.run_id, "model"));
  ASSERT_TRUE(taken) << taken.error().message;
  ASSERT_EQ(taken->size(), 1u);
  // The run began with model m1, so these values can only come from the change. It has to reach
  // both the columns of runs and the settings inside the run's configuration.
  EXPECT_EQ(fx.rows("SELECT provider, model FROM runs"), Rows{"anthropic|claude-sonnet-4-5"});
  EXPECT_EQ(fx.rows("SELECT json_extract(payload,'$.settings.model') FROM run_configurations"),
            Rows{"claude-sonnet-4-5"});
  EXPECT_EQ(fx.rows("SELECT status FROM queued_inputs"), Rows{"consumed"});
}

}  // namespace
}  // namespace kovra::runtime::journal
