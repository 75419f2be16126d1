// Compaction against a scripted adapter: when it leaves the context alone, when it summarises and
// adopts a checkpoint, and the failures that keep the history as it was.

#include <gtest/gtest.h>

#include "kovra/agent_core/compaction.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/base/async/runtime.hpp"
#include "scripted_compaction.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::Projection;
using testing::ScriptedCompaction;
using testing::summary_reply;

// The window and the output limit together set the input ceiling. For 8000 and 1000 it is 6600, so
// the 80 percent mark used below lies at 5280 tokens.
agent_types::settings::Settings settings_of(std::uint64_t window, std::uint64_t output) {
  agent_types::settings::Settings s;
  s.provider = "local";
  s.model = "m";
  s.context_window = window;
  s.max_output_tokens = output;
  return s;
}

// Alternating user and assistant messages of `chars` characters at sequences 1, 2, ...
Projection history(std::size_t count, std::size_t chars) {
  Projection p;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string role = i % 2 == 0 ? "user" : "assistant";
    // The leading index makes each message's text different, so comparing messages also catches
    // one that was shifted or repeated.
    p.messages.push_back(Message::from_text(role, std::to_string(i) + std::string(chars, 'x')));
    p.sequences.push_back(static_cast<std::int64_t>(i + 1));
  }
  return p;
}

// The shortest history of 400-character messages estimated above `percent` of the ceiling.
Projection history_above(const budget::ContextBudget& b, std::uint64_t percent) {
  // Growing by two keeps whole user and assistant pairs, so the history ends with an assistant
  // message. Multiplying both sides by 100 or by the percentage avoids the rounding of an integer
  // division.
  std::size_t n = 2;
  while (b.estimate(history(n, 400)) * 100 <= b.input_budget * percent) n += 2;
  return history(n, 400);
}

// The adapter is handed back beside the result because events, saved checkpoints and the number of
// summary calls are read from it after the run.
struct CompactionRun {
  Result<Projection> got;
  std::shared_ptr<ScriptedCompaction> adapter;
};

// The budget is rebuilt here from the settings and system text. A test that makes its own from the
// same values can therefore compare estimates and hashes with those compaction worked out.
CompactionRun run(std::shared_ptr<ScriptedCompaction> adapter, Projection p, const agent_types::settings::Settings& s,
            bool force, bool cancelled = false, const std::string& system = "") {
  async::Runtime runtime;
  async::CancellationToken token;
  // Cancelling comes before compaction starts, so these runs cover a token that is already
  // cancelled and not one cancelled midway.
  if (cancelled) token.cancel();
  const auto b = *budget::ContextBudget::make(s, system, {});
  // Runtime, token and budget live on this frame, and block_on returns after the work has
  // finished, so none of them goes away while compaction still uses it.
  auto got = runtime.block_on(
      compaction::compact(std::move(p), adapter, s, b, token, force, async::steady_clock(runtime.executor())));
  return {std::move(got), adapter};
}

// An empty string stands for "no skip event", which lets the tables below check the absence of a
// skip with the same comparison as its reason.
std::string reason_of(const ScriptedCompaction& a) {
  const auto* skipped = a.last("context.compaction.skipped");
  return skipped == nullptr ? "" : std::string(skipped->at("reason").as_string());
}

TEST(Compaction, Decisions) {
  const auto s = settings_of(8000, 1000);
  const auto b = *budget::ContextBudget::make(s, "", {});
  const Projection half = history_above(b, 50);
  const Projection full = history_above(b, 90);
  // The history grows in steps, so it could overshoot the ceiling. It must still fit, so that
  // passing 80 percent is what triggers the summary and not an overflow.
  ASSERT_LE(b.estimate(full), b.input_budget);

  // The hash is correct for this budget and projection and there is no extent, so the decision
  // rests on the hash.
  compaction::CheckpointRetention matching{1, *compaction::retention_hash(b, half), {}, std::nullopt};
  compaction::CheckpointRetention other_version = matching;
  // Everything but the version still matches. The run must behave as if no retention were stored:
  // the history fits and no skip is reported.
  other_version.version = 2;
  compaction::CheckpointBase recent_base;
  recent_base.previous_id = "c0";
  // Only the last two messages lie at or after this start, which is little enough to count as
  // recent history, so there is nothing older to summarise.
  recent_base.from_sequence = full.sequences[full.sequences.size() - 2];

  const std::string invalid = "not a summary";
  const std::string started = "context.compaction.started";
  const std::string usage = "context.compaction.usage";
  const std::string compacted = "context.compacted";
  const std::string skipped = "context.compaction.skipped";
  const std::string failed = "context.compaction.failed";
  // The events are the full list in order, so an extra event fails a case just as a missing one
  // does.
  struct Case {
    const char* what;
    Projection projection;
    bool force;
    std::optional<compaction::CheckpointRetention> retention;
    compaction::CheckpointBase base;
    std::vector<std::string> replies;
    std::vector<std::string> events;
    std::string reason;   // of the last skip, if any
    const char* error;    // failure message, null on success
    std::size_t saved;
  };
  // A history that simply fits returns without any event, while a recognised checkpoint reports a
  // skip. An invalid summary gets one more try, hence two usage events around "run.recovery"
  // before the failure. In the last case eight messages of nine characters cost less than the
  // summary that would replace them: the call is made and its usage reported, but no checkpoint is
  // saved.
  const std::vector<Case> cases = {
      {"fits under 80 percent", half, false, std::nullopt, {}, {}, {}, "", nullptr, 0},
      {"retention of another version", half, false, other_version, {}, {}, {}, "", nullptr, 0},
      {"unchanged checkpoint projection", half, false, matching, {}, {}, {skipped},
       "Unchanged checkpoint projection already fits the input ceiling", nullptr, 0},
      {"forced: one round even when it fits", half, true, std::nullopt, {}, {testing::kShortSummary},
       {started, usage, compacted}, "", nullptr, 1},
      {"above 80 percent: summarised", full, false, std::nullopt, {}, {testing::kShortSummary},
       {started, usage, compacted}, "", nullptr, 1},
      {"recent history within its budget", full, false, std::nullopt, recent_base, {}, {skipped},
       "Recent history is already within its retention budget", nullptr, 0},
      {"two invalid summaries keep the history", full, false, std::nullopt, {}, {invalid, invalid},
       {started, usage, "run.recovery", usage, failed}, "",
       "Tóm tắt không đúng định dạng; lịch sử được giữ nguyên.", 0},
      {"a summary larger than what it replaces", history(8, 8), true, std::nullopt, {}, {testing::kShortSummary},
       {started, usage, skipped}, "History is already compact", nullptr, 0},
  };
  for (const Case& c : cases) {
    // A new adapter for each case keeps events, replies and saved checkpoints from leaking into
    // the next one.
    auto adapter = std::make_shared<ScriptedCompaction>();
    adapter->stored_retention = c.retention;
    adapter->first_base = c.base;
    for (const auto& r : c.replies) adapter->replies.push_back(summary_reply(r));
    const auto out = run(adapter, c.projection, s, c.force);
    EXPECT_EQ(adapter->kinds(), c.events) << c.what;
    EXPECT_EQ(reason_of(*adapter), c.reason) << c.what;
    EXPECT_EQ(adapter->saved.size(), c.saved) << c.what;
    // The same text must reach the caller as the error and the listener as the event. The loop
    // then moves on, because a failed result holds no projection to look at.
    if (c.error != nullptr) {
      ASSERT_FALSE(out.got) << c.what;
      EXPECT_EQ(out.got.error().message, c.error) << c.what;
      EXPECT_EQ(adapter->last(failed)->at("message").as_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(out.got) << c.what << ": " << out.got.error().message;
    // With no checkpoint saved, the messages must come back as they went in, whether compaction
    // stayed quiet or reported a skip.
    if (c.saved == 0) {
      EXPECT_EQ(out.got->messages, c.projection.messages) << c.what;
    }
  }
}

TEST(Compaction, AdoptedCheckpoint) {
  const auto s = settings_of(8000, 1000);
  const auto b = *budget::ContextBudget::make(s, "", {});
  const Projection full = history_above(b, 90);
  auto adapter = std::make_shared<ScriptedCompaction>();
  adapter->first_base.evidence = json::Array{};
  adapter->replies = {summary_reply(testing::kShortSummary)};
  const auto out = run(adapter, full, s, false);
  ASSERT_TRUE(out.got) << out.got.error().message;
  ASSERT_EQ(adapter->saved.size(), 1u);
  const compaction::Checkpoint& saved = adapter->saved[0];
  const Projection& p = *out.got;

  // The summary stands at the boundary, followed by the history after it, unchanged.
  ASSERT_GE(p.messages.size(), 2u);
  // The summary takes over the sequence of the last message it covers. If it covers up to 20, it
  // stands at 20 and the kept history begins at 21, leaving neither gap nor overlap.
  EXPECT_EQ(p.sequences[0], saved.through_sequence);
  EXPECT_EQ(p.messages[0], *compaction::summary_message(saved.summary));
  EXPECT_EQ(p.sequences[1], saved.through_sequence + 1);
  EXPECT_EQ(saved.first_kept_sequence, saved.through_sequence + 1);
  EXPECT_EQ(saved.from_sequence, 1);
  EXPECT_FALSE(saved.previous_id);
  // One is taken off for the summary. The kept messages are then matched against the tail of the
  // original, counted from its end, so the test need not know where compaction chose to cut.
  const std::size_t kept = p.messages.size() - 1;
  EXPECT_TRUE(std::equal(p.messages.begin() + 1, p.messages.end(), full.messages.end() - kept));
  EXPECT_LT(b.estimate(p), b.estimate(full));

  ASSERT_TRUE(saved.retention);
  EXPECT_EQ(saved.retention->version, 1u);
  // The hash is that of the adopted projection, summary included, and not of the history handed
  // in. This is what lets a later run recognise its own result.
  EXPECT_EQ(saved.retention->projection_hash, *compaction::retention_hash(b, p));

  const json::Object& done = *adapter->last("context.compacted");
  EXPECT_EQ(done.at("checkpoint_id").as_string(), saved.id);
  EXPECT_EQ(done.at("boundary").as_int64(), saved.through_sequence);
  EXPECT_EQ(done.at("estimated_input_after").to_number<std::uint64_t>(), b.estimate(p));
  EXPECT_EQ(done.at("comparison_basis").as_string(), "same_estimator_without_prefix_input_usage");
  // Both figures come from the same estimator, as the basis says, so the drop reflects a smaller
  // context and not a change in the way of counting.
  EXPECT_LT(done.at("comparable_input_after").to_number<std::uint64_t>(),
            done.at("comparable_input_before").to_number<std::uint64_t>());
  const json::Object& announced = *adapter->last("context.compaction.started");
  EXPECT_EQ(announced.at("through_sequence").as_int64(), saved.through_sequence);
  EXPECT_EQ(announced.at("summary_budget").to_number<std::uint64_t>(), 1024u);  // max(6600 / 10, 1024)
}

// The adopted projection, checked again, is the unchanged one; with a message after it, it is not.
// A retention an earlier build wrote has no extent and is hashed: the same decisions.
TEST(Compaction, UnchangedProjectionOfAnAdoptedCheckpoint) {
  const auto s = settings_of(8000, 1000);
  const auto b = *budget::ContextBudget::make(s, "", {});
  auto adopting = std::make_shared<ScriptedCompaction>();
  adopting->replies = {summary_reply(testing::kShortSummary)};
  const auto adopted = run(adopting, history_above(b, 90), s, false);
  ASSERT_TRUE(adopted.got) << adopted.got.error().message;
  ASSERT_EQ(adopting->saved.size(), 1u);
  ASSERT_TRUE(adopting->saved[0].retention);
  const compaction::CheckpointRetention saved = *adopting->saved[0].retention;
  // Like the hash, the extent describes the projection after adoption, so it counts the summary as
  // a message.
  EXPECT_EQ(saved.projection_extent, compaction::ProjectionExtent::of(*adopted.got));
  compaction::CheckpointRetention earlier = saved;
  // Without the extent the quick check cannot rule anything out, and the hash alone has to tell
  // the two projections apart.
  earlier.projection_extent.reset();
  Projection grown = *adopted.got;
  grown.messages.push_back(Message::from_text("user", "and then"));
  // Message and sequence are added together. The extent then differs in all three numbers, so the
  // saved retention can be ruled out without hashing.
  grown.sequences.push_back(grown.sequences.back() + 1);

  const std::string unchanged = "Unchanged checkpoint projection already fits the input ceiling";
  // Projection and retention are held by reference, so the objects named in the table must outlive
  // it. They are locals of this test, declared before it.
  struct Case {
    const char* what;
    const Projection& projection;
    const compaction::CheckpointRetention& retention;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the adopted projection", *adopted.got, saved, unchanged},
      {"the adopted projection, retention without extent", *adopted.got, earlier, unchanged},
      {"a message after it", grown, saved, ""},
      {"a message after it, retention without extent", grown, earlier, ""},
  };
  for (const Case& c : cases) {
    // No reply is scripted, since none of these cases should ask for a summary.
    auto adapter = std::make_shared<ScriptedCompaction>();
    adapter->stored_retention = c.retention;
    const auto out = run(adapter, c.projection, s, false);
    ASSERT_TRUE(out.got) << c.what << ": " << out.got.error().message;
    EXPECT_EQ(reason_of(*adapter), c.reason) << c.what;
    // A grown projection is no longer the unchanged one, yet it still fits, so it passes without
    // any event. The adopted one gives exactly one skip event.
    EXPECT_EQ(adapter->kinds().size(), c.reason.empty() ? 0u : 1u) << c.what;
    EXPECT_EQ(out.got->messages, c.projection.messages) << c.what;
  }
}

// A request, then `count` calls each answered by an observation holding one screenshot.
Projection screenshots(std::size_t count) {
  Projection p;
  p.messages.push_back(Message::from_text("user", "watch the screen"));
  for (std::size_t i = 0; i < count; ++i) {
    // The id ties a call to its result and, through observation_for, to the observation that
    // carries the image.
    const std::string id = "c" + std::to_string(i);
    Message call;
    call.role = "assistant";
    call.parts = {agent_types::context::Part::Call{id, "screenshot", json::Object{}, std::nullopt}};
    Message seen = Message::result(id, json::Object{{"outcome", "succeeded"}});
    seen.observation_for = id;
    // The image goes last, after the result itself, which is why the test below reads
    // parts.back(). The index in the data keeps the images distinct.
    seen.parts.push_back(agent_types::context::Part::Image{"image/png", "aGVsbG8" + std::to_string(i)});
    p.messages.push_back(std::move(call));
    p.messages.push_back(std::move(seen));
  }
  // Sequences follow the message index plus one: the request is 1, the calls are 2, 4, 6 and the
  // observations 3, 5, 7. Five screenshots make 11 messages, with the newest observation at 11.
  for (std::size_t i = 0; i < p.messages.size(); ++i) p.sequences.push_back(static_cast<std::int64_t>(i + 1));
  return p;
}

TEST(Compaction, OlderScreenshotsRelieveWithoutSummary) {
  // Ceiling 20000 − 2000 − 1000 = 17000; five screenshots of 4096 tokens each exceed it, four fit.
  const auto s = settings_of(20000, 2000);
  const auto b = *budget::ContextBudget::make(s, "", {});
  const Projection p = screenshots(5);
  // The images alone come to 5 × 4096 = 20480 tokens. Four come to 16384, which leaves 616 below
  // the ceiling for the request, the calls and the results.
  ASSERT_GT(b.estimate(p), b.input_budget);
  auto adapter = std::make_shared<ScriptedCompaction>();
  const auto out = run(adapter, p, s, false);
  ASSERT_TRUE(out.got) << out.got.error().message;
  // One archive event shows that archiving stops as soon as the projection fits. No "started"
  // event appears, because no summary was begun.
  EXPECT_EQ(adapter->kinds(), (std::vector<std::string>{"context.observation.archived", "context.compaction.skipped"}));
  EXPECT_EQ(reason_of(*adapter), "Older observation projection relieved input pressure without a summary");
  const json::Object& archived = *adapter->last("context.observation.archived");
  EXPECT_EQ(archived.at("sequence").as_int64(), 3);  // the oldest observation
  EXPECT_TRUE(archived.at("newest_observation_preserved").as_bool());
  EXPECT_EQ(adapter->summarize_calls, 0u);
  EXPECT_LE(b.estimate(*out.got), b.input_budget);
  // Index 2 is the observation at sequence 3, whose image is now a reference. Index 4 is the next
  // oldest, at sequence 5, and must keep its image.
  EXPECT_NE(out.got->messages[2].parts.back().get<agent_types::context::Part::ImageReference>(), nullptr);
  EXPECT_NE(out.got->messages[4].parts.back().get<agent_types::context::Part::Image>(), nullptr);
}

TEST(Compaction, FailuresBeforeAnySummary) {
  struct Case {
    const char* what;
    bool cancelled;
    std::string system;
    const char* message;
  };
  // A ceiling of 4096 − 1000 output − 256 reserve = 2840; 10704 characters of system text are 2676
  // tokens, 2740 fixed with the 64 of the request: 100 tokens are left, below the 768 a summary needs.
  const std::vector<Case> cases = {
      {"no room for a summary", false, std::string(10704, 'y'), compaction::kNoRoomForSummary.data()},
      {"cancelled run", true, "", "__cancelled"},
  };
  for (const Case& c : cases) {
    auto adapter = std::make_shared<ScriptedCompaction>();
    // Forcing takes the size check out of the matter: in the cancelled case four short messages
    // are far below 80 percent and give no reason of their own to compact.
    const auto out = run(adapter, history(4, 40), settings_of(4096, 1000), true, c.cancelled, c.system);
    ASSERT_FALSE(out.got) << c.what;
    EXPECT_EQ(out.got.error().message, c.message) << c.what;
    // The failure is the sole event. Both causes are found before a summary is announced, so a
    // listener sees no "started" to pair it with.
    EXPECT_EQ(adapter->kinds(), std::vector<std::string>{"context.compaction.failed"}) << c.what;
    const json::Object& failed = *adapter->last("context.compaction.failed");
    // The flag lets a listener tell a cancelled run from a real failure without reading the
    // message text.
    EXPECT_EQ(failed.at("cancelled").as_bool(), c.cancelled) << c.what;
    EXPECT_TRUE(failed.at("initial_stats").is_object()) << c.what;
    EXPECT_EQ(adapter->summarize_calls, 0u) << c.what;
  }
}

}  // namespace
}  // namespace kovra::agent_core
