// Compaction's view of a run: the conversation's checkpoints and the evidence a new one carries.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/evidence.hpp"
#include "kovra/agent_core/session_compaction.hpp"

namespace kovra::agent_core {
namespace {

// Both blocks use the same adapter. The second one changes the journal behind it, so base() and
// retention() have to read the journal's present state on each call.
TEST(RunCompaction, ANewCheckpointFollowsTheLatestOne) {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  auto journal = std::make_shared<fakes::FakeJournal>();
  auto built = engine::Agent::create(journal, std::make_shared<fakes::FakeModel>(),
                                     std::make_shared<fakes::FakePolicy>(), {});
  ASSERT_TRUE(built);
  const auto run = fakes::run_record();
  auto adapter = std::make_shared<engine::SessionCompaction>(*built, run, run.input.settings,
                                                             async::CancellationToken(),
                                                             std::make_shared<async::ManualClock>());
  {
    SCOPED_TRACE("no checkpoint yet");
    auto base = fakes::run(runtime, adapter->base());
    ASSERT_TRUE(base);
    // Without a checkpoint the range starts at sequence 1, and the evidence is an empty array
    // instead of null.
    EXPECT_EQ(base->previous_id, std::nullopt);
    EXPECT_EQ(base->from_sequence, 1);
    EXPECT_EQ(base->evidence, json::Value(json::Array()));
    auto retention = fakes::run(runtime, adapter->retention());
    ASSERT_TRUE(retention);
    // Having no retention is a success with an empty optional, not an error.
    EXPECT_EQ(*retention, std::nullopt);
  }
  {
    SCOPED_TRACE("a checkpoint through sequence 41 and an open call");
    compaction::Checkpoint checkpoint;
    checkpoint.id = "cp-1";
    checkpoint.from_sequence = 1;
    checkpoint.through_sequence = 41;
    // The two bounds agree, 41 + 1 = 42, and that is where the base of the next checkpoint must
    // start.
    checkpoint.first_kept_sequence = 42;
    checkpoint.summary.goal = "Ship";
    checkpoint.retention = compaction::CheckpointRetention{1, "hash", {}, std::nullopt};
    journal->checkpoint_ = checkpoint;
    const auto open = ports::UnresolvedInvocation{fakes::invocation(fakes::definition("files_write")), "validated"};
    journal->unresolved = {open};
    auto base = fakes::run(runtime, adapter->base());
    ASSERT_TRUE(base);
    EXPECT_EQ(base->previous_id, "cp-1");
    EXPECT_EQ(base->from_sequence, 42);
    // The expected value comes from evidence::state itself, so the test follows its format. The
    // size check after it rules out a match between two empty arrays.
    EXPECT_EQ(base->evidence, evidence::state(journal->unresolved, std::nullopt).as_object().at("pending"));
    ASSERT_EQ(base->evidence.as_array().size(), 1u);
    auto retention = fakes::run(runtime, adapter->retention());
    ASSERT_TRUE(retention && *retention);
    // The stored retention comes back with its hash intact.
    EXPECT_EQ((*retention)->projection_hash, "hash");
  }
}

}  // namespace
}  // namespace kovra::agent_core
