// The batch runner over a scripted runtime, and the session's batches through the real dispatch.

#include <gtest/gtest.h>

#include <atomic>

#include <deque>

#include "fakes.hpp"
#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/recovery.hpp"
#include "kovra/agent_core/tool_batch.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::Invocation;
using tool_batch::Entry;

// The ids inv-1 to inv-3 are what the expected logs below are written in, so their order here is
// the dispatch order being tested.
std::vector<Invocation> three_calls() {
  auto tool = fakes::definition("files_write");
  return {fakes::invocation(tool, json::Object(), "inv-1"), fakes::invocation(tool, json::Object(), "inv-2"),
          fakes::invocation(tool, json::Object(), "inv-3")};
}

// The label travels in the result data, where record_result finds it and logs it. The null pointer
// means that the entry holds no domains.
Entry entry(std::string label, bool invalidated = false) {
  return Entry{fakes::succeeded(json::Object{{"label", label}}), nullptr, invalidated};
}

// Answers from scripts and logs every call.
class ScriptedBatches final : public tool_batch::Runtime {
 public:
  // One script per batch: the entries execute_batch answers.
  std::deque<Result<std::vector<Result<Entry>>>> batches;
  // A value of true makes the runner skip the batch, and an error ends the dispatch.
  std::deque<Result<bool>> befores;           // when empty: false
  // The failure is returned after the log line is written, so a log shows the recording that
  // failed as well.
  std::map<std::string, Error> record_failures;  // by invocation id
  std::vector<std::string> log;
  std::shared_ptr<resources::Locks> locks = resources::Locks::create();

  // The scripted answer is moved out before pop_front destroys its slot.
  async::Task<Result<bool>> before_batch() override {
    log.push_back("before");
    if (befores.empty()) co_return false;
    auto b = std::move(befores.front());
    befores.pop_front();
    co_return b;
  }
  // Logs the id of the first invocation, so the batch must not be empty. A script must be queued
  // for each expected call too, since front on an empty deque is undefined behaviour.
  async::Task<Result<std::vector<Result<Entry>>>> execute_batch(std::vector<Invocation> batch) override {
    log.push_back("execute:" + batch.front().id);
    auto b = std::move(batches.front());
    batches.pop_front();
    co_return b;
  }
  // Entries made by a test carry a "label" and skipped results carry a "reason", so the log line
  // ends in whichever is there. A result with neither would not do here.
  async::Task<Result<bool>> record_result(Entry e, Invocation inv) override {
    std::string label = e.result.data.is_object() && e.result.data.get_object().contains("label")
                            ? std::string(e.result.data.get_object().at("label").get_string())
                            : std::string(e.result.data.get_object().at("reason").get_string());
    log.push_back("record:" + inv.id + ":" + label);
    const bool invalidated = e.invalidated;
    // Lets go of the holds before the outcome is chosen, so they are dropped whether recording
    // succeeds or fails.
    e.held.reset();
    if (auto it = record_failures.find(inv.id); it != record_failures.end()) co_return it->second;
    co_return invalidated;
  }
  // Supplies the entry for a call that is not executed. It reaches the log through record_result
  // alone, which is why a skipped call has a "record" line and no "execute" line.
  Entry skipped(const Invocation&) override { return Entry{tool_batch::skipped_result(), nullptr, false}; }
};

using Log = std::vector<std::string>;

// push_back can move the entry in, where a braced initialiser list would copy it.
std::vector<Result<Entry>> one(Result<Entry> e) {
  std::vector<Result<Entry>> v;
  v.push_back(std::move(e));
  return v;
}

class ToolBatch : public ::testing::Test {
 protected:
  // Blocks until the run has finished, so a runtime that is a local of the test outlives the task
  // that refers to it.
  Result<void> go(tool_batch::Runtime& r, std::vector<Invocation> invocations) {
    return fakes::run(runtime, tool_batch::run(r, std::move(invocations)));
  }
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
};

// The flag set on the first entry comes back from record_result as true, and from then on the
// runner records skipped results instead of executing. Each call therefore still gets a result.
// Just one script is queued, so a second execute would have nothing to answer with.
TEST_F(ToolBatch, AnInvalidatingRefusalSkipsTheRestOfTheDispatch) {
  ScriptedBatches s;
  s.batches.push_back(one(entry("refused", true)));
  ASSERT_TRUE(go(s, three_calls()));
  EXPECT_EQ(s.log, (Log{"before", "execute:inv-1", "record:inv-1:refused", "before",
                        "record:inv-2:Batch invalidated; replan remaining calls", "before",
                        "record:inv-3:Batch invalidated; replan remaining calls"}));
  // Compared as text, so the wording and the order of the keys are fixed as well as the values.
  EXPECT_EQ(tool_batch::skipped_result().to_json(),
            R"({"outcome":"rejected","data":{"reason":"Batch invalidated; replan remaining calls","executed":false},)"
            R"("evidence":null})");
}

// The error sits inside a batch answer that itself succeeded. The log stops at "execute:inv-2":
// the failed call is not recorded, and inv-3 is not even asked about.
TEST_F(ToolBatch, AFailedCallEndsTheDispatchWithoutItsResult) {
  ScriptedBatches s;
  s.batches.push_back(one(entry("first")));
  s.batches.push_back(one(Error::coded("boom", "second failed")));
  auto result = go(s, three_calls());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "second failed");
  EXPECT_EQ(s.log, (Log{"before", "execute:inv-1", "record:inv-1:first", "before", "execute:inv-2"}));
}

TEST_F(ToolBatch, EverythingOfAFailedBatchIsStillRecorded) {
  // A wider runtime answer: the first failure wins, later pairs of the batch are still recorded.
  ScriptedBatches s;
  // The answer has the right number of entries, one for one invocation, so the error that comes
  // back is the entry's own and not the cardinality error.
  std::vector<Result<Entry>> entries;
  entries.push_back(Error::coded("a", "first failure"));
  s.batches.push_back(std::move(entries));
  auto result = go(s, {three_calls()[0]});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "first failure");

  ScriptedBatches r;
  r.batches.push_back(one(entry("first")));
  r.batches.push_back(one(entry("second")));
  // Here execution works and recording fails. The journal's error ends the dispatch before the
  // second batch, whose script stays unused.
  r.record_failures.emplace("inv-1", Error::coded("j", "journal down"));
  auto recorded = go(r, three_calls());
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().message, "journal down");
  EXPECT_EQ(r.log, (Log{"before", "execute:inv-1", "record:inv-1:first"}));
}

TEST_F(ToolBatch, BeforeBatchDecides) {
  ScriptedBatches cancelled;
  cancelled.batches.push_back(one(entry("first")));
  // The first batch gets false and runs to its recording; the second gets the error. The log ends
  // with a "before" that has no "execute" after it, so the work already done keeps its result.
  cancelled.befores = {false, failure::run_cancelled()};
  auto result = go(cancelled, three_calls());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Run cancelled");
  EXPECT_EQ(cancelled.log, (Log{"before", "execute:inv-1", "record:inv-1:first", "before"}));

  ScriptedBatches skip;
  // A true from before_batch has the same effect as an earlier invalidation: the call is recorded
  // as skipped and the run still succeeds. No batch script is needed.
  skip.befores = {true};
  ASSERT_TRUE(go(skip, {three_calls()[0]}));
  EXPECT_EQ(skip.log, (Log{"before", "record:inv-1:Batch invalidated; replan remaining calls"}));
}

// An empty dispatch succeeds without even asking before_batch. The second half answers one
// invocation with two entries: the mismatch is found before anything is recorded, because results
// could no longer be paired with their calls.
TEST_F(ToolBatch, EmptyDispatchAndCardinality) {
  ScriptedBatches none;
  ASSERT_TRUE(go(none, {}));
  EXPECT_TRUE(none.log.empty());

  ScriptedBatches wrong;
  std::vector<Result<Entry>> two;
  two.push_back(entry("a"));
  two.push_back(entry("b"));
  wrong.batches.push_back(std::move(two));
  auto result = go(wrong, {three_calls()[0]});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Tool batch result cardinality changed");
  EXPECT_EQ(wrong.log, (Log{"before", "execute:inv-1"}));
}

// ---------------------------------------------------------------------------------------------
// The session's batches, through the real dispatch.

class SessionBatchesTest : public ::testing::Test {
 protected:
  // The tool has to exist before the agent is created with it. The check on built cannot be an
  // ASSERT, since that macro returns from the function and a constructor does not allow it.
  SessionBatchesTest() {
    tool = std::make_shared<fakes::FakeTool>(fakes::definition("files_write"));
    auto built = engine::Agent::create(journal, model, policy, {tool});
    EXPECT_TRUE(built);
    agent.emplace(std::move(*built));
    agent->set_host(host);
    journal->add_run(run);
    services.clock = clock;
  }

  // Takes its arguments from the fixture when it is called, so a test that changes the run, such
  // as turning on park_reviews, does so first.
  tool_batch::SessionBatches batches(std::uint64_t limit = 12000) {
    return tool_batch::SessionBatches(*agent, services, run, settings, grant, token, limit);
  }

  // Ids count from 1, and each invocation uses the definition of the tool registered with the
  // agent.
  std::vector<Invocation> calls(int n) {
    std::vector<Invocation> out;
    for (int i = 1; i <= n; ++i) {
      out.push_back(fakes::invocation(tool->definition(), json::Object(), "inv-" + std::to_string(i)));
    }
    return out;
  }

  async::Runtime runtime{async::RuntimeOptions{.threads = 4, .blocking_threads = 1}};
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  std::shared_ptr<fakes::FakeJournal> journal = std::make_shared<fakes::FakeJournal>();
  std::shared_ptr<fakes::FakeModel> model = std::make_shared<fakes::FakeModel>();
  std::shared_ptr<fakes::FakePolicy> policy = std::make_shared<fakes::FakePolicy>();
  std::shared_ptr<fakes::FakeHost> host = std::make_shared<fakes::FakeHost>();
  std::shared_ptr<fakes::FakeTool> tool;
  // Optional because the agent comes out of a Result in the constructor body and cannot be made in
  // place.
  std::optional<engine::Agent> agent;
  engine::DispatchServices services;
  ports::RunRecord run = fakes::run_record();
  // Copied from run, as is the grant below. Members are initialised in the order of declaration,
  // so run must stay above them, and a later change to run.input.settings does not reach this
  // copy.
  agent_types::settings::Settings settings = run.input.settings;
  agent_types::Grant grant = run.input.grant;
  async::CancellationToken token;
};

// The input is queued before the dispatch starts. The first call is refused for it, and that
// refusal invalidates the other two, so three results are recorded while the tool runs zero times.
TEST_F(SessionBatchesTest, ASteeringInputRefusesTheFirstCallAndSkipsTheOthers) {
  journal->queue("run-1", "steer", "look at the other file");
  auto b = batches();
  ASSERT_TRUE(fakes::run(runtime, tool_batch::run(b, calls(3))));
  EXPECT_EQ(tool->executions.load(), 0);
  auto results = journal->results();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(json::to_string(results.at("inv-1").data),
            R"({"executed":false,"code":"task_inputs_changed","reason":"Task inputs changed before dispatch"})");
  EXPECT_EQ(results.at("inv-2"), tool_batch::skipped_result());
  EXPECT_EQ(results.at("inv-3"), tool_batch::skipped_result());
}

// With two calls the log must alternate between start and finish. Two starts in a row would mean
// that the second call began before the first result was written.
TEST_F(SessionBatchesTest, EveryCallRunsAndIsRecordedInOrder) {
  auto b = batches();
  ASSERT_TRUE(fakes::run(runtime, tool_batch::run(b, calls(2))));
  EXPECT_EQ(tool->executions.load(), 2);
  auto log = journal->log();
  std::vector<std::string> starts_and_finishes;
  for (const auto& op : log) {
    // Other journal operations are filtered out. Searching backwards from position 0 is a test for
    // the prefix, which keeps "finish_tool:" with whatever id follows.
    if (op == "start_tool" || op.rfind("finish_tool:", 0) == 0) starts_and_finishes.push_back(op);
  }
  EXPECT_EQ(starts_and_finishes,
            (Log{"start_tool", "finish_tool:inv-1", "start_tool", "finish_tool:inv-2"}));
  EXPECT_EQ(journal->results().at("inv-2").outcome, Outcome::succeeded);
}

// Cancelling from inside the tool places the cancellation between the two batches. The first
// result is still recorded, and the check before the second batch turns the token into the error.
TEST_F(SessionBatchesTest, ACancelledRunStopsBeforeTheNextBatch) {
  tool->on_execute = [this](Invocation, ports::ExecuteContext) -> async::Task<Result<ToolResult>> {
    token.cancel();  // cancelled while the first call runs; the call itself still answers
    co_return fakes::succeeded();
  };
  auto b = batches();
  auto result = fakes::run(runtime, tool_batch::run(b, calls(2)));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Run cancelled");
  EXPECT_EQ(tool->executions.load(), 1);
  EXPECT_EQ(journal->results().size(), 1u);
}

// Calls execute_batch directly, because a full run would return one error and hide the separate
// entries. Each of the three must carry the parked error, including the two that were not put to
// the policy.
TEST_F(SessionBatchesTest, AParkedReviewParksTheRestOfTheBatchUndispatched) {
  run.input.park_reviews = true;
  policy->decisions["files_write"] = {ports::PolicyDecision::approval_required()};
  auto b = batches();
  auto entries = fakes::run(runtime, b.execute_batch(calls(3)));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 3u);
  for (const auto& e : *entries) {
    ASSERT_FALSE(e);
    EXPECT_TRUE(recovery::is_review_parked(e.error()));
  }
  EXPECT_EQ(tool->executions.load(), 0);
  // The list of authorised calls is guarded by the policy's own mutex, so it is read under that
  // lock.
  std::lock_guard lock(policy->mutex);
  EXPECT_EQ(policy->authorized.size(), 1u);  // only the first call reached the policy
}

// The hook samples the number of holders while the journal is writing the result. It must be 1
// then and 0 after the run: an earlier release would let another call claim "files" before this
// result is on record.
TEST_F(SessionBatchesTest, ACallsDomainsStayHeldUntilItsResultIsRecorded) {
  auto locks = agent->locks();
  // Atomic because the hook may run on one of the runtime's threads while this one waits.
  std::atomic<std::size_t> held_while_recording{0};
  journal->on_finish_tool = [&](const std::string&) -> Result<void> {
    held_while_recording = locks->holders("files");
    return ok();
  };
  auto b = batches();
  ASSERT_TRUE(fakes::run(runtime, tool_batch::run(b, calls(1))));
  EXPECT_EQ(held_while_recording.load(), 1u);
  EXPECT_EQ(locks->holders("files"), 0u);
}

TEST_F(SessionBatchesTest, RecordingReleasesHeldDomainsAlsoWhenItFails) {
  auto locks = agent->locks();
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails);
    journal->on_finish_tool = [fails](const std::string&) -> Result<void> {
      if (fails) return Error::coded("j", "journal down");
      return ok();
    };
    // The claim is a result around an optional, so both layers are checked before it is used.
    auto held = fakes::run(runtime, locks->claim(tool->definition(), token));
    ASSERT_TRUE(held && held->has_value());
    EXPECT_EQ(locks->holders("files"), 1u);
    auto holds = std::make_shared<engine::CallHolds>();
    // The claim moves into the holds, and the pointer to them moves into the entry below. The test
    // keeps no share in it that could hold the domain past the recording.
    holds->domains = std::move(*held);
    auto b = batches(4096);
    auto recorded =
        fakes::run(runtime, b.record_result(Entry{fakes::succeeded(), std::move(holds), true}, calls(1)[0]));
    // Checked before the two outcomes part, so the release is required of both.
    EXPECT_EQ(locks->holders("files"), 0u);
    if (fails) {
      ASSERT_FALSE(recorded);
      EXPECT_EQ(recorded.error().message, "journal down");
    } else {
      ASSERT_TRUE(recorded);
      // The value is the invalidated flag given to the entry above, handed back unchanged. The
      // runner depends on it to skip later calls.
      EXPECT_TRUE(*recorded);
      EXPECT_EQ(journal->results().count("inv-1"), 1u);
    }
  }
}

}  // namespace
}  // namespace kovra::agent_core
