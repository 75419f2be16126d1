// Overflow recovery: when compaction is skipped for a deferral, and the fallback to the latest
// stored checkpoint that absorbs a failed summary and defers further attempts.

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/overflow.hpp"
#include "kovra/base/async/runtime.hpp"
#include "scripted_compaction.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::Projection;
using testing::ScriptedCompaction;

// These sizes fix the input budget of 6600 that the test asserts and that the expected recovery
// event spells out.
agent_types::settings::Settings settings() {
  agent_types::settings::Settings s;
  s.provider = "local";
  s.model = "m";
  s.context_window = 8000;
  s.max_output_tokens = 1000;
  return s;
}

// Roles alternate starting with the user, and index i gets sequence i + 1. The number in front of
// the padding makes each message distinct, so a wrong cut shows up in a comparison.
Projection history(std::size_t count) {
  Projection p;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string role = i % 2 == 0 ? "user" : "assistant";
    p.messages.push_back(Message::from_text(role, std::to_string(i) + std::string(400, 'x')));
    p.sequences.push_back(static_cast<std::int64_t>(i + 1));
  }
  return p;
}

// Grows the history two messages at a time and returns the first whose estimate is above the given
// share of the budget. Multiplying both sides avoids rounding: for 50 percent of 6600 the estimate
// must exceed 3300.
Projection history_over(const budget::ContextBudget& b, std::uint64_t percent) {
  std::size_t n = 2;
  while (b.estimate(history(n)) * 100 <= b.input_budget * percent) n += 2;
  return history(n);
}

// A failure of the request itself, as opposed to a reply with an unusable summary; the fallback
// absorbs just the latter.
Result<compaction::SummaryReply> rejected() {
  return failure::to_error(failure::ModelFailure{failure::ModelFailureKind::ProviderRejected, "no", {}});
}

TEST(OverflowRecovery, DeferralAndFallback) {
  const auto s = settings();
  const auto b = *budget::ContextBudget::make(s, "", {});
  const std::uint64_t ceiling = b.input_budget;  // 8000 − 1000 − 400
  ASSERT_EQ(ceiling, 6600u);
  const Projection half = history_over(b, 50);
  const Projection full = history_over(b, 90);
  const std::uint64_t m = b.estimate(full);
  ASSERT_LE(m, ceiling);

  const Message stored_summary = Message::from_text("user", "summary until 4");
  Projection after_checkpoint;
  after_checkpoint.messages = {stored_summary};
  after_checkpoint.sequences = {4};
  // The stored summary stands for sequences 1 to 4, so the copy starts at index 4, which is
  // sequence 5.
  for (std::size_t i = 4; i < full.messages.size(); ++i) {
    after_checkpoint.messages.push_back(full.messages[i]);
    after_checkpoint.sequences.push_back(full.sequences[i]);
  }
  const std::uint64_t r = b.estimate(after_checkpoint);
  // A new deferral is the estimate of the returned history plus 1024, but at most the ceiling.
  // This keeps the checkpoint cases below the cap. The full history is above 5940, so adding 1024
  // passes 6600 and the case without a checkpoint ends at the ceiling.
  ASSERT_LT(r + 1024, ceiling);

  const auto valid = testing::summary_reply(testing::kShortSummary);
  const auto invalid = testing::summary_reply("not a summary");
  struct Case {
    const char* what;
    Projection projection;
    // Compaction is put off while the estimate is below this value: with estimate m, a deferral of
    // m + 1 skips it and a deferral of m does not.
    std::optional<std::uint64_t> deferral;
    bool force;
    bool strict;
    bool stored_checkpoint;
    std::vector<Result<compaction::SummaryReply>> replies;
    std::optional<std::uint64_t> deferral_after;
    const char* error_code;  // null: success
    Projection expected;     // empty: not compared
    bool recovery_event;
  };
  // In the half case a deferral of 1 would not hold compaction back; it is the estimate, at most
  // 80 percent of the budget (5280), that makes it unnecessary and clears the deferral. Force
  // overrides a deferral but keeps the fallback, while strict turns the malformed summary into an
  // error.
  const std::vector<Case> cases = {
      {"estimate below the deferral", full, m + 1, false, false, false, {}, m + 1, nullptr, full, false},
      {"estimate at the deferral compacts", full, m, false, false, false, {valid}, m, nullptr, {}, false},
      {"at most 80 percent clears the deferral", half, 1, false, false, false, {}, std::nullopt, nullptr, half, false},
      {"failed summary falls back to the checkpoint", full, std::nullopt, false, false, true, {invalid, invalid},
       r + 1024, nullptr, after_checkpoint, true},
      {"without a checkpoint the deferral stops at the ceiling", full, std::nullopt, false, false, false,
       {invalid, invalid}, ceiling, nullptr, full, true},
      {"forced past a deferral still falls back", full, m + 1, true, false, true, {invalid, invalid}, r + 1024,
       nullptr, after_checkpoint, true},
      {"strict rules out the fallback", full, std::nullopt, false, true, true, {invalid, invalid}, std::nullopt,
       "summary_invalid_format", {}, false},
      {"a rejected request is returned as it is", full, std::nullopt, false, false, true, {rejected()}, std::nullopt,
       "model_failure", {}, false},
  };
  for (const Case& c : cases) {
    async::Runtime runtime;
    auto adapter = std::make_shared<ScriptedCompaction>();
    adapter->replies = c.replies;
    auto journal = std::make_shared<fakes::FakeJournal>();
    if (c.stored_checkpoint) journal->latest_summary_ = agent_types::context::SequencedMessage{4, stored_summary};
    // Passed in and updated by the call, so each case works on its own copy and compares it
    // afterwards, including the cases that fail.
    std::optional<std::uint64_t> deferral = c.deferral;
    planner::RunContext inputs{"conv", s, c.strict};
    async::CancellationToken token;
    auto got = runtime.block_on(planner::compact_or_recover(c.projection, adapter, journal, inputs, b, token, deferral,
                                                            c.force, async::steady_clock(runtime.executor())));
    EXPECT_EQ(deferral, c.deferral_after) << c.what;
    const auto* recovery = adapter->last("run.recovery");
    // A recovery event with another status does not count as a deferral.
    const bool deferred = recovery != nullptr && recovery->at("status").as_string() == "deferred";
    EXPECT_EQ(deferred, c.recovery_event) << c.what;
    if (c.error_code != nullptr) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().code, c.error_code) << c.what;
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    if (!c.expected.messages.empty()) {
      EXPECT_EQ(got->messages, c.expected.messages) << c.what;
      EXPECT_EQ(got->sequences, c.expected.sequences) << c.what;
    }
    if (c.recovery_event) {
      EXPECT_EQ(adapter->kinds().back(), "run.recovery") << c.what;
      // Compared as text, which pins the field order as well. The token estimate is that of the
      // history handed back, not of the one passed in.
      EXPECT_EQ(json::to_string(*recovery),
                R"({"phase":"compaction","code":"summary_invalid_format","status":"deferred",)"
                R"("estimated_input_tokens":)" +
                    std::to_string(b.estimate(c.expected)) + R"(,"input_budget":6600,"checkpoint_preserved":true})")
          << c.what;
    }
  }
}

}  // namespace
}  // namespace kovra::agent_core
