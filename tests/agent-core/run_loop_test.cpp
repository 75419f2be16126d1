// Whole runs through the run loop on the in-memory ports: what a run journals, the status and
// code it ends with, and what it closes and cleans up on the way out.

#include <gtest/gtest.h>

#include <algorithm>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/run_loop_journal.hpp"
#include "kovra/agent_core/session.hpp"
#include "run_harness.hpp"
#include "scripted_compaction.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;
using testing::answer;
using testing::RunHarness;

// The event kinds among `kinds` that are in `wanted`, in journal order.
std::vector<std::string> only(const std::vector<std::string>& kinds, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& k : kinds) {
    // Filtering walks the journal's kinds, so repeated events are kept and the order of the wanted
    // list does not matter.
    if (std::find(wanted.begin(), wanted.end(), k) != wanted.end()) out.push_back(k);
  }
  return out;
}

// Nudges are stored as user messages, so they show up here after the request, in transcript order.
std::vector<std::string> user_texts(fakes::FakeJournal& journal) {
  std::lock_guard lock(journal.mutex);
  std::vector<std::string> out;
  for (const auto& entry : journal.transcript) {
    if (entry.message.role == "user") out.push_back(entry.message.text_content());
  }
  return out;
}

TEST(RunLoop, HelloIsAnsweredWithinTheBudgetOfTheRunsSettings) {
  RunHarness h;
  // A scripted turn has two parts: the events streamed to the run, and the final response or
  // error.
  h.model->script.push_back(fakes::ModelTurn{{ports::ModelEvent::TextDelta{"Hi"}}, answer(fakes::assistant("Hi"))});
  auto result = h.run_to_end();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(h.status(), "completed");
  // A completed run carries no code.
  EXPECT_EQ(h.status_code(), std::nullopt);
  EXPECT_EQ(h.journal->event_kinds(), (std::vector<std::string>{"context.stats", "model.completed", "turn.completed"}));
  {
    std::lock_guard lock(h.journal->mutex);
    ASSERT_EQ(h.journal->completed_messages.size(), 1u);
    EXPECT_EQ(h.journal->completed_messages[0].first.text_content(), "Hi");
  }

  // Context window 8192, output 1024: reserve = min(max(8192 / 20, 256), 4096) = 409, input =
  // 8192 - 1024 - 409 = 6759. "test-model" has no tokenizer, so four characters per token; the
  // request "hello" is pinned (counted in the fixed tokens), so no history is estimated and the
  // estimate is the fixed tokens alone.
  const auto stats = h.journal->events().front().payload.at("stats").as_object();
  EXPECT_EQ(stats.at("input_budget"), json::Value(6759));
  EXPECT_EQ(stats.at("output_budget"), json::Value(1024));
  EXPECT_EQ(stats.at("reserve_tokens"), json::Value(409));
  EXPECT_EQ(stats.at("estimation"), json::Value("pi_chars4_heuristic_with_transport_and_image_reserve"));
  EXPECT_EQ(stats.at("estimated_history_tokens"), json::Value(0));
  EXPECT_EQ(stats.at("estimated_input_tokens"), stats.at("fixed_tokens"));
  EXPECT_EQ(stats.at("projected_images"), json::Value(0));
  EXPECT_EQ(stats.at("estimated_image_tokens"), json::Value(0));
  // Above the system text's own floor: the run protocol alone is 655 characters, 164 tokens, and
  // every request adds 64 for transport and 1 for its empty tool list.
  EXPECT_GT(stats.at("fixed_tokens").to_number<std::uint64_t>(), 164u + 64u + 1u);
}

// One row of the table: the scripted turns and what the run must leave behind. The code is
// expected as the run's final code and, where there was a retry, in the recovery event as well.
struct BadAnswerCase {
  const char* name;
  std::vector<fakes::ModelTurn> turns;
  std::vector<std::string> events;   // recovery and turn events, in order
  std::vector<std::string> nudges;   // user texts after the request
  std::string code;
};

// The first empty or truncated answer is journaled and earns one retry with a nudge; a second one
// of the same kind fails the run. Calls that share an id fail it at the first answer, without a
// nudge.
TEST(RunLoop, RepeatedBadAnswersFailTheRunWithTheirCode) {
  const auto empty = [] { return fakes::ModelTurn{{}, answer(fakes::assistant(""))}; };
  // The text alone looks usable here; the truncated flag is what makes the answer bad.
  const auto cut = [] { return fakes::ModelTurn{{}, answer(fakes::assistant("partial"), true)}; };
  // Both calls carry the id c1. A single turn is scripted, so a retry would have no answer to
  // receive.
  auto twins = fakes::assistant("", {Part::Call{"c1", "files_write", json::Object(), std::nullopt},
                                     Part::Call{"c1", "files_write", json::Object(), std::nullopt}});
  const std::vector<BadAnswerCase> cases = {
      {"two empty answers",
       {empty(), empty()},
       {"model.completed", "run.recovery", "model.completed"},
       {std::string(engine::kEmptyNudge)},
       "response_empty"},
      {"two truncated answers",
       {cut(), cut()},
       {"model.completed", "run.recovery", "model.completed"},
       {std::string(engine::kTruncatedNudge)},
       "response_output_incomplete"},
      {"calls sharing an id",
       {fakes::ModelTurn{{}, answer(twins)}},
       {"model.completed"},
       {},
       "runtime_recovery_required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    for (const auto& turn : c.turns) h.model->script.push_back(turn);
    auto result = h.run_to_end();
    ASSERT_FALSE(result);
    EXPECT_EQ(h.status(), "failed");
    EXPECT_EQ(h.status_code(), c.code);
    // None of the cases lists turn.completed, yet the filter lets it through, so a failed run that
    // still reported a completed turn would be caught.
    EXPECT_EQ(only(h.journal->event_kinds(), {"model.completed", "run.recovery", "turn.completed"}), c.events);
    auto texts = user_texts(*h.journal);
    // The start of the run always adds "hello" as the first user text, so there is an element to
    // erase.
    texts.erase(texts.begin());  // the request itself
    EXPECT_EQ(texts, c.nudges);
    if (!c.nudges.empty()) {
      const auto events = h.journal->events();
      auto recovery =
          std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "run.recovery"; });
      ASSERT_NE(recovery, events.end());
      // The recovery event already names the code the run will fail with if the next answer is bad
      // too. The attempt count starts at 1.
      json::Object expected{{"phase", "model"}, {"code", c.code}, {"status", "retrying"}, {"attempt", 1}};
      EXPECT_EQ(json::to_string(json::Value(recovery->payload)), json::to_string(json::Value(expected)));
    }
  }
}

TEST(RunLoop, ACallToAnUnknownToolIsRefusedAndTheRunGoesOn) {
  RunHarness h;
  h.model->script.push_back(fakes::ModelTurn{
      {}, answer(fakes::assistant("", {Part::Call{"c1", "no_such_tool", json::Object(), std::nullopt}}))});
  // The refusal does not end the turn loop: the model is asked again and this answer completes the
  // run.
  h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Done."))});
  auto result = h.run_to_end();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(h.status(), "completed");
  const auto results = h.journal->results();
  ASSERT_EQ(results.size(), 1u);
  // The refused call still gets a result in the journal, so it is not left open.
  EXPECT_EQ(results.begin()->second.data.at("code"), json::Value("tool_not_registered"));
  std::lock_guard lock(h.journal->mutex);
  ASSERT_EQ(h.journal->completed_messages.size(), 2u);
  // Each completed message is stored with the invocations planned from it. The first holds the
  // refused call, the second the closing answer.
  const auto& call = h.journal->completed_messages[0].second.at(0);
  // No definition exists for an unknown name, so a placeholder stands in for it. That lets the
  // fingerprint be computed over the run, grant, tool and arguments as for any other call.
  EXPECT_EQ(call.tool, engine::placeholder_definition("no_such_tool"));
  EXPECT_EQ(call.fingerprint, engine::invocation_fingerprint(h.run, h.run.input.grant, call.tool, call.arguments));
}

TEST(RunLoop, AStopWhileTheModelStreamsCancelsTheRunWithoutACompletedAnswer) {
  RunHarness h;
  fakes::ModelTurn streaming{{ports::ModelEvent::TextDelta{"Thinking"}}, answer(fakes::assistant("never"))};
  // The turn stays open until it is cancelled, so the answer "never" must not reach the journal.
  streaming.wait_for_cancellation = true;
  h.model->script.push_back(streaming);
  auto agent = h.agent();
  auto control = agent.control_generation(h.run.id, 0);
  auto handle = h.start(agent, control);

  // Waiting for the model's request puts the stop in the middle of the stream, not before the
  // turn.
  ASSERT_TRUE(fakes::eventually([&] {
    std::lock_guard lock(h.model->mutex);
    return !h.model->requests.empty();
  }));
  // The stop is recorded in the journal alone; nothing signals the run directly, so it has to
  // notice on its next look.
  auto stop = h.journal->request_stop(h.run.id);
  (void)fakes::run(h.runtime, std::move(stop));
  // The watcher asks the journal again a second later.
  ASSERT_TRUE(h.clock->wait_for_sleeper_at(h.clock->now() + std::chrono::seconds(1)));
  h.clock->advance(std::chrono::seconds(1));

  auto joined = handle.join_blocking(std::chrono::seconds(60));
  ASSERT_TRUE(joined && joined->ok());
  // The task ends normally, but the run's own result is an error when it was cancelled.
  EXPECT_FALSE(joined->value());
  EXPECT_EQ(h.status(), "cancelled");
  // The control was copied into the run, and the stop flag is shared through a pointer, so the
  // test's copy sees it set.
  EXPECT_TRUE(control.stop->load());
  const auto kinds = h.journal->event_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "model.completed"), 0);
  std::lock_guard lock(h.journal->mutex);
  EXPECT_TRUE(h.journal->completed_messages.empty());
}

// Builds a call that an earlier run could have left in the journal, with empty arguments. The
// state decides how the run closes it.
ports::UnresolvedInvocation open_call(const agent_types::ToolDefinition& tool, std::string id, std::string state) {
  return ports::UnresolvedInvocation{fakes::invocation(tool, json::Object(), std::move(id)), std::move(state)};
}

TEST(RunLoop, ARunInterruptedBeforeItStartsStillClosesItsCallsAndCleansUp) {
  RunHarness h;
  auto writer = std::make_shared<fakes::FakeTool>(fakes::definition("files_write"));
  auto shell = std::make_shared<fakes::FakeTool>(fakes::definition("shell", agent_types::Effect::write, {"process"}));
  // A tool that owns processes is marked and confirmed through the process cleanup entries, not
  // through entries that carry its name.
  shell->owns_processes_ = true;
  h.tools = {writer, shell};
  // Three stages of a left-open call: planned closes as rejected, validated closes as uncertain
  // because it may have taken effect, and finalized gets no new result.
  h.journal->unresolved = {open_call(writer->definition(), "inv-planned", "planned"),
                           open_call(writer->definition(), "inv-started", "validated"),
                           open_call(writer->definition(), "inv-done", "finalized")};
  auto agent = h.agent();
  auto control = agent.control_generation(h.run.id, 0);
  // Cancelled before the start, so the run must close and clean up without a single model request.
  control.cancellation.cancel();
  auto handle = h.start(agent, control);
  auto joined = handle.join_blocking(std::chrono::seconds(60));
  ASSERT_TRUE(joined && joined->ok());
  ASSERT_FALSE(joined->value());
  EXPECT_EQ(joined->value().error().message, engine::kInterruptedBeforeExecution);
  EXPECT_EQ(h.status(), "interrupted");
  EXPECT_EQ(h.status_code(), "runtime_interrupted");
  EXPECT_EQ(h.model->requests.size(), 0u);

  const auto results = h.journal->results();
  // Three calls were open and two results are written; the finalized one is left alone.
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(results.count("inv-done"), 0u);
  EXPECT_EQ(results.at("inv-planned").outcome, Outcome::rejected);  // never dispatched
  EXPECT_EQ(results.at("inv-started").outcome, Outcome::uncertain);
  // Each tool is told once that the run has ended, although neither was called in it.
  EXPECT_EQ(writer->end_runs.load(), 1);
  EXPECT_EQ(shell->end_runs.load(), 1);
  const auto log = h.journal->log();
  // Both halves are expected for each kind of cleanup: the mark and the confirmation that it was
  // done.
  for (const auto* op : {"mark_tool_cleanup:files_write", "confirm_tool_cleanup:files_write", "mark_process_cleanup",
                         "confirm_process_cleanup"}) {
    EXPECT_NE(std::find(log.begin(), log.end(), op), log.end()) << op;
  }
  EXPECT_EQ(h.journal->event_kinds(), std::vector<std::string>{});
}

TEST(RunLoop, AToolThatCannotConfirmItsCleanupLeavesTheOthersCleanedAndTheStatusRecorded) {
  RunHarness h;
  auto failing = std::make_shared<fakes::FakeTool>(fakes::definition("a_tool"));
  // The failure comes from the first tool in the list, so the second shows whether cleanup carries
  // on after an error.
  failing->on_end_run = [](const std::string&) -> Result<void> {
    return Error::coded("busy", "still running");
  };
  auto other = std::make_shared<fakes::FakeTool>(fakes::definition("b_tool"));
  h.tools = {failing, other};
  h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Hi"))});
  auto result = h.run_to_end();
  // A failed cleanup changes neither the run's result nor its status. It is reported by an event
  // of its own, which is the last one.
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(other->end_runs.load(), 1);
  EXPECT_EQ(h.status(), "completed");
  const auto events = h.journal->events();
  ASSERT_EQ(events.back().kind, "run.cleanup_pending");
  EXPECT_EQ(events.back().payload.at("code"), json::Value("cleanup_unconfirmed"));
  const auto log = h.journal->log();
  // The missing confirmation is what records that a_tool's cleanup is still open, while b_tool is
  // confirmed as usual.
  EXPECT_EQ(std::count(log.begin(), log.end(), "confirm_tool_cleanup:a_tool"), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "confirm_tool_cleanup:b_tool"), 1);
}

TEST(RunLoop, AToolWithNothingToReleaseAtTheEndIsNeitherHeldNorCalled) {
  RunHarness h;
  auto idle = std::make_shared<fakes::FakeTool>(fakes::definition("files_write"));
  // This switch takes the tool out of the end-of-run cleanup; the other two tools keep it and act
  // as the comparison.
  idle->run_cleanup_ = false;
  auto shell = std::make_shared<fakes::FakeTool>(fakes::definition("shell", agent_types::Effect::write, {"process"}));
  shell->owns_processes_ = true;
  auto busy = std::make_shared<fakes::FakeTool>(fakes::definition("b_tool"));
  h.tools = {idle, shell, busy};
  h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Hi"))});
  auto result = h.run_to_end();
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(h.status(), "completed");
  EXPECT_EQ(idle->end_runs.load(), 0);
  EXPECT_EQ(shell->end_runs.load(), 1);
  EXPECT_EQ(busy->end_runs.load(), 1);
  const auto log = h.journal->log();
  // Matching on the end of each entry covers the mark and the confirmation at once, so no cleanup
  // entry may name this tool.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& op) { return op.ends_with("files_write"); }),
            0);
  for (const auto* op : {"mark_tool_cleanup:b_tool", "confirm_tool_cleanup:b_tool", "mark_process_cleanup",
                         "confirm_process_cleanup"}) {
    // An exact count also catches a cleanup that is marked or confirmed twice.
    EXPECT_EQ(std::count(log.begin(), log.end(), op), 1) << op;
  }
}

// A journal that cannot close a left-open call used to leave the run `running` until the next
// start-up; the run now records its status anyway and writes the failure to its log.
TEST(RunLoop, AJournalFailureWhileClosingStillRecordsAFinalStatus) {
  RunHarness h;
  auto writer = std::make_shared<fakes::FakeTool>(fakes::definition("files_write"));
  h.tools = {writer};
  // A validated call needs a result when the run closes, and that is the write made to fail below.
  h.journal->unresolved = {open_call(writer->definition(), "inv-started", "validated")};
  h.journal->on_finish_tool = [](const std::string&) -> Result<void> {
    return Error::coded("io", "disk unavailable");
  };
  // The model answers properly, so the failed status comes from closing the call and not from the
  // turn.
  h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Hi"))});
  auto result = h.run_to_end();
  ASSERT_FALSE(result);
  // The caller gets the journal's own error, while the recorded status carries the general
  // recovery code.
  EXPECT_EQ(result.error().message, "disk unavailable");
  EXPECT_EQ(h.status(), "failed");
  EXPECT_EQ(h.status_code(), "runtime_recovery_required");
  EXPECT_EQ(h.logged, std::vector<std::string>{"disk unavailable"});
  // Tools are still released after the journal failure.
  EXPECT_EQ(writer->end_runs.load(), 1);
}

// After a context overflow the next request is planned with compaction forced: the summary call
// goes to the same model, and its answer decides whether the run can go on.
TEST(RunLoop, AContextOverflowIsRetriedOnceWithForcedCompaction) {
  struct Case {
    const char* name;
    std::vector<std::string> summaries;
    std::vector<std::string> events;
    std::string status;
  };
  // In the second case the first invalid summary leads to one more attempt, shown by the
  // run.recovery between the two usage events. The second invalid one ends the run.
  const std::vector<Case> cases = {
      // The one-message history is smaller than any summary of it, so the round is skipped and the
      // retry goes ahead with the history as it was.
      {"a valid summary of a short history",
       {testing::kShortSummary},
       {"run.recovery", "context.compaction.started", "context.compaction.usage", "context.compaction.skipped",
        "turn.completed"},
       "completed"},
      {"two invalid summaries",
       {"not a summary", "still not"},
       {"run.recovery", "context.compaction.started", "context.compaction.usage", "run.recovery",
        "context.compaction.usage", "context.compaction.failed"},
       "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    agent_types::ModelFailure overflow{agent_types::ModelFailureKind::ContextOverflow, "too long",
                                       json::Object{{"provider_issue", "context_overflow"}}};
    // The turn ends in an error instead of a response, which is how the run learns of the
    // overflow.
    h.model->script.push_back(fakes::ModelTurn{{}, failure::to_error(overflow)});
    // Summaries come from the same script as ordinary answers, so they must sit right after the
    // overflow, in the order they will be asked for.
    for (const auto& text : c.summaries) {
      h.model->script.push_back(fakes::ModelTurn{{ports::ModelEvent::TextDelta{text}}, answer(fakes::assistant(text))});
    }
    // Reached in the first case alone. When both summaries are invalid the run stops before it and
    // the turn stays in the script.
    h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Hi"))});
    auto result = h.run_to_end();
    EXPECT_EQ(h.status(), c.status);
    const auto kinds = h.journal->event_kinds();
    std::vector<std::string> seen;
    for (const auto& k : kinds) {
      // Statistics and completed model calls are left out, so the expected lists show just the
      // recovery path.
      if (k.starts_with("context.compaction") || k == "run.recovery" || k == "turn.completed") seen.push_back(k);
    }
    EXPECT_EQ(seen, c.events);
    if (c.status == "failed") {
      EXPECT_EQ(h.journal->events().back().kind, "context.compaction.failed");
      EXPECT_EQ(h.journal->events().back().payload.at("message"),
                json::Value("Tóm tắt không đúng định dạng; lịch sử được giữ nguyên."));
      EXPECT_EQ(h.status_code(), "context_recovery_required");
      // Neither the overflow nor the bad summaries may add a user message; the transcript still
      // holds the request alone.
      EXPECT_EQ(user_texts(*h.journal), std::vector<std::string>{"hello"});
    }
  }
}

// A turn loop stuck in a journal read that ignores cancellation is given one second after the
// run is interrupted, then given up on; the run still closes and records its status.
TEST(RunLoop, ATurnLoopThatIgnoresCancellationIsGivenUpAfterItsGrace) {
  RunHarness h;
  async::Notify release;
  auto stuck = std::make_shared<std::atomic<bool>>(true);
  // The wait takes no cancellation token, so cancelling the run cannot end it. The coroutine reads
  // its captures from the stored function, which must therefore stay in place while a wait is
  // pending.
  h.journal->before_stop_requested = [release, stuck](const std::string&) -> async::Task<void> {
    if (stuck->load()) co_await release.wait();
  };
  auto agent = h.agent();
  auto control = agent.control_generation(h.run.id, 0);
  auto handle = h.start(agent, control);
  ASSERT_TRUE(fakes::eventually([&] {
    const auto log = h.journal->log();
    return std::count(log.begin(), log.end(), "stop_requested") == 2;  // the watcher's and the turn's
  }));
  // Cancelled only when both readers are inside the hook; otherwise one of them could see the
  // cancellation first and leave in the normal way.
  control.cancellation.cancel();
  // The grace period runs on the manual clock, so its sleeper must exist before the time is moved
  // forward.
  ASSERT_TRUE(h.clock->wait_for_sleeper_at(h.clock->now() + engine::kTurnGrace));
  h.clock->advance(engine::kTurnGrace);

  auto joined = handle.join_blocking(std::chrono::seconds(60));
  ASSERT_TRUE(joined && joined->ok());
  ASSERT_FALSE(joined->value());
  // The message differs from that of a run interrupted before execution: here the turn loop had
  // started and could not be joined.
  EXPECT_EQ(joined->value().error().message, engine::kInterruptedBeforeJoin);
  EXPECT_EQ(h.status(), "interrupted");
  EXPECT_EQ(h.status_code(), "runtime_interrupted");
  // Cleared before the wake-ups, so that a later journal read passes straight through the hook
  // instead of waiting again.
  stuck->store(false);
  release.notify();  // the watcher and the turn loop each wait once
  release.notify();
}

TEST(RunLoop, AClosedFenceRefusesWritesAndPassesReads) {
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
  auto inner = std::make_shared<fakes::FakeJournal>();
  inner->add_run(fakes::run_record());
  async::OutputGate gate;
  // The fence wraps the inner journal and consults the gate on writes. The test keeps the inner
  // one to see what really got through.
  engine::FencedJournal journal(inner, gate);
  auto before = fakes::run(runtime, ports::emit(journal, "run-1", "turn.completed", json::Object{{"turn", 1}}));
  EXPECT_TRUE(before);
  // Closing the gate affects a journal that is already in use; the same object accepted the
  // previous write.
  gate.close();
  auto after = fakes::run(runtime, ports::emit(journal, "run-1", "turn.completed", json::Object{{"turn", 2}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message, engine::kJournalFenced);
  // Status changes are refused like events, which is why the run read below is still running.
  auto status = fakes::run(runtime, journal.run_status("run-1", "failed", std::nullopt));
  EXPECT_FALSE(status);
  auto read = fakes::run(runtime, journal.load_run("run-1"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->status, "running");
  // Turn 1 is the one event that arrived; turn 2 was refused before it reached the inner journal.
  EXPECT_EQ(inner->event_kinds(), std::vector<std::string>{"turn.completed"});
}

}  // namespace
}  // namespace kovra::agent_core
