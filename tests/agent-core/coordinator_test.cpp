// The turn coordinator over a scripted runtime: what it asks of the runtime, in which order, and how
// the run ends.

#include <gtest/gtest.h>

#include <deque>

#include "fakes.hpp"
#include "kovra/agent_core/coordinator.hpp"
#include "kovra/agent_core/recovery.hpp"

namespace kovra::agent_core {
namespace {

using agent_types::context::Message;
using agent_types::context::Part;
using coordinator::TurnAnswer;
using coordinator::TurnPlan;

// A complete answer: the flag after the message says whether the output was cut off, as in `calls`
// below.
TurnAnswer text(std::string t) { return {fakes::assistant(std::move(t)), false}; }
// One call per id, in the given order and unchecked, so a test can pass a repeated or an empty id
// to see it refused.
TurnAnswer calls(std::vector<std::string> ids, bool truncated = false) {
  std::vector<Part::Call> c;
  for (auto& id : ids) c.push_back(Part::Call{id, "files_write", json::Object(), std::nullopt});
  return {fakes::assistant("working", std::move(c)), truncated};
}
TurnAnswer empty() { return {fakes::assistant(""), false}; }
TurnAnswer truncated_text() { return {fakes::assistant("partial"), true}; }
// An answer with neither text nor calls, whose single part is provider data marked as a
// continuation. It is not an empty answer to the coordinator: its turn is finalized and no notice
// follows.
TurnAnswer continuation_only() {
  agent_types::hosted::HostedTranscript t;
  t.version = agent_types::hosted::HostedTranscript::kVersion;
  t.continuation = true;
  Message m;
  m.role = "assistant";
  m.parts.emplace_back(Part::Provider{"openai", t.value()});
  return {std::move(m), false};
}
// A model failure in the `Error` form in which `respond` hands it over; the coordinator tells it
// from other errors and answers it with a retry before it gives up.
Error overflow() {
  return failure::to_error(
      failure::ModelFailure{failure::ModelFailureKind::ContextOverflow, "too long", json::Value()});
}

// Answers from scripts and logs every call ("respond", "finalize:2", "notice:response_empty", ...).
class Scripted final : public coordinator::Runtime {
 public:
  std::deque<Result<TurnPlan>> plans;  // when empty: Ready
  std::deque<Result<TurnAnswer>> answers;
  std::deque<bool> finishes;            // when empty: true
  // What `resume_pending` answers; true makes the coordinator dispatch before it prepares a turn.
  bool pending = false;
  bool silent = false;
  std::optional<Error> failed_failure;  // failed() answers it
  std::vector<std::string> log;
  // The messages as the coordinator hands them over, so parts it removed from an answer are
  // already gone here.
  std::vector<Message> recorded;
  // The flag of each `prepare_turn`, in the order of the "prepare" entries in the log.
  std::vector<bool> forced;
  std::function<void()> on_prepare;

  async::Task<Result<TurnPlan>> prepare_turn(bool force) override {
    log.push_back("prepare");
    forced.push_back(force);
    // Runs after the call is logged and before the plan is returned, so a test can change the
    // state in the middle of a preparation.
    if (on_prepare) on_prepare();
    if (plans.empty()) co_return TurnPlan::Ready;
    auto p = std::move(plans.front());
    plans.pop_front();
    co_return p;
  }
  async::Task<Result<TurnAnswer>> respond(std::uint32_t turns) override {
    log.push_back("respond:" + std::to_string(turns));
    // Unlike the other scripts, this one has no default: running out is an error, so a script
    // needs an answer for each model call its run will make.
    if (answers.empty()) co_return Error::coded("script_over", "script over");
    auto a = std::move(answers.front());
    answers.pop_front();
    co_return a;
  }
  async::Task<Result<void>> context_overflow() override {
    log.push_back("context_overflow");
    co_return ok();
  }
  async::Task<Result<void>> record_response(TurnAnswer answer) override {
    log.push_back("record");
    recorded.push_back(std::move(answer.message));
    co_return ok();
  }
  async::Task<Result<void>> failed(Error failure) override {
    log.push_back("failed:" + failure.message);
    // The report of a failure can fail itself; the log entry above is written either way.
    if (failed_failure) co_return *failed_failure;
    co_return ok();
  }
  async::Task<Result<void>> output_truncated() override {
    log.push_back("output_truncated");
    co_return ok();
  }
  async::Task<Result<void>> empty_response() override {
    log.push_back("empty_response");
    co_return ok();
  }
  async::Task<Result<void>> recovery_notice(std::string code) override {
    log.push_back("notice:" + code);
    co_return ok();
  }
  async::Task<Result<void>> finalize_turn(std::uint32_t n) override {
    log.push_back("finalize:" + std::to_string(n));
    co_return ok();
  }
  async::Task<Result<bool>> finish_run() override {
    log.push_back("finish_run");
    // True ends the run, false sends the coordinator back to prepare another turn.
    if (finishes.empty()) co_return true;
    bool f = finishes.front();
    finishes.pop_front();
    co_return f;
  }
  async::Task<Result<void>> dispatch() override {
    log.push_back("dispatch");
    co_return ok();
  }
  async::Task<Result<bool>> resume_pending() override {
    log.push_back("resume_pending");
    co_return pending;
  }
  // A const query that leaves no log entry, so the expected logs do not show when it is asked.
  bool may_end_silently() const override { return silent; }
};

class Coordinator : public ::testing::Test {
 protected:
  // The default token is never cancelled. The result is the run's own, while the calls it made
  // stay in `s.log` for the test.
  Result<void> go(Scripted& s, async::CancellationToken token = {}) {
    return fakes::run(runtime, coordinator::run(s, std::move(token)));
  }
  async::Runtime runtime{async::RuntimeOptions{.threads = 2, .blocking_threads = 1}};
};

using Log = std::vector<std::string>;

// The dispatch of resumed calls is closed by finalize:1, so it counts as a turn: the first model
// call gets 1, and its answer is finalized as 2.
TEST_F(Coordinator, ResumedInvocationsAreDispatchedBeforeTheFirstTurn) {
  Scripted s;
  s.pending = true;
  s.answers = {text("done")};
  ASSERT_TRUE(go(s));
  EXPECT_EQ(s.log, (Log{"resume_pending", "dispatch", "finalize:1", "prepare", "respond:1", "record", "finalize:2",
                        "finish_run"}));
}

// The first overflow is retried with the same turn number, 0. The answer with a call completes
// that turn and allows a new retry, so the third answer is retried as well; the fourth is a second
// overflow in a row and goes to `failed`.
TEST_F(Coordinator, OneOverflowRetryBetweenCompleteAnswers) {
  Scripted s;
  s.answers = {overflow(), calls({"c1"}), overflow(), overflow()};
  auto result = go(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "too long");
  EXPECT_EQ(s.log, (Log{"resume_pending", "prepare", "respond:0", "context_overflow", "notice:context_overflow",
                        "prepare", "respond:0", "record", "dispatch", "finalize:1", "prepare", "respond:1",
                        "context_overflow", "notice:context_overflow", "prepare", "respond:1", "failed:too long"}));
  // Compaction is forced for the preparation right after an overflow, and only then.
  EXPECT_EQ(s.forced, (std::vector<bool>{false, true, false, true}));
}

TEST_F(Coordinator, AFailureOfTheReportReplacesTheModelsFailure) {
  Scripted s;
  s.answers = {Error::coded("connection", "connection lost")};
  s.failed_failure.emplace(Error::coded("journal", "journal down"));
  auto result = go(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "journal down");
}

// A cut answer does not count as a turn, so respond:0 appears twice. "fine" completes the turn and
// clears the notice, so the next cut answer is noticed again; the one after it is recorded, and
// then the run ends without another notice.
TEST_F(Coordinator, TruncatedAnswersLoseTheirCallsAndRepeatOnlyOnce) {
  Scripted s;
  auto cut = calls({"c1", "c2"}, true);
  agent_types::hosted::HostedTranscript audit;
  audit.version = agent_types::hosted::HostedTranscript::kVersion;
  // Of the two provider parts, this one carries an audit and is kept; the "other" part below is
  // removed together with the calls. Five parts go in and two are recorded.
  cut.message.parts.emplace_back(Part::Provider{"openai", json::Object{{"response_audit", audit.value()}}});
  cut.message.parts.emplace_back(Part::Provider{"openai", json::Object{{"other", 1}}});
  s.answers = {cut, text("fine"), truncated_text(), truncated_text()};
  // Keeps the run going after "fine", so the two later truncations belong to the same run.
  s.finishes = {false};
  auto result = go(s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(recovery::is_exhausted(result.error()));
  EXPECT_EQ(result.error().code, "response_output_incomplete");
  EXPECT_EQ(result.error().message, "Repeated incomplete output; partial answer preserved");

  // Only the text and the audit part of the cut answer were recorded; nothing was dispatched.
  ASSERT_EQ(s.recorded.size(), 4u);
  ASSERT_EQ(s.recorded[0].parts.size(), 2u);
  EXPECT_NE(s.recorded[0].parts[0].get<Part::Text>(), nullptr);
  EXPECT_NE(s.recorded[0].parts[1].get<Part::Provider>(), nullptr);
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "dispatch"), 0);
  EXPECT_EQ(s.log, (Log{"resume_pending", "prepare", "respond:0", "record", "notice:response_output_incomplete",
                        "output_truncated", "prepare", "respond:0", "record", "finalize:1", "finish_run", "prepare",
                        "respond:1", "record", "notice:response_output_incomplete", "output_truncated", "prepare",
                        "respond:1", "record"}));
}

// The continuation is finalized as turn 2 but leaves the first notice standing, so the empty
// answer after it counts as the repeat: it is recorded and the run ends with an error.
TEST_F(Coordinator, RepeatedEmptyAnswersEndTheRunAndContinuationsDoNotReset) {
  Scripted s;
  s.answers = {empty(), continuation_only(), empty()};
  auto result = go(s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "response_empty");
  EXPECT_EQ(result.error().message, "Repeated empty model response; journal preserved");
  // An empty answer is a complete one: it counts as a turn, without finalize_turn.
  EXPECT_EQ(s.log, (Log{"resume_pending", "prepare", "respond:0", "record", "notice:response_empty", "empty_response",
                        "prepare", "respond:1", "record", "finalize:2", "prepare", "respond:2", "record"}));
}

// Had the notice stayed, the third answer would end the run as a repeated empty response. It is
// noticed a second time instead, and "done" then ends the run normally.
TEST_F(Coordinator, AnAnswerWithCallsClearsTheEmptyNotice) {
  Scripted s;
  s.answers = {empty(), calls({"c1"}), empty(), text("done")};
  ASSERT_TRUE(go(s));
  EXPECT_EQ(std::count(s.log.begin(), s.log.end(), "notice:response_empty"), 2);
}

// With silence allowed, an empty answer takes the path of a text answer: finalized, then
// `finish_run`, with no notice.
TEST_F(Coordinator, EmptyAnswerOfARunThatMayEndSilently) {
  Scripted s;
  s.silent = true;
  s.answers = {empty()};
  ASSERT_TRUE(go(s));
  EXPECT_EQ(s.log, (Log{"resume_pending", "prepare", "respond:0", "record", "finalize:1", "finish_run"}));
}

TEST_F(Coordinator, NewInputAfterAnAnswerKeepsTheLoopGoing) {
  Scripted s;
  s.answers = {text("first"), text("second")};
  s.finishes = {false, true};
  ASSERT_TRUE(go(s));
  EXPECT_EQ(s.log, (Log{"resume_pending", "prepare", "respond:0", "record", "finalize:1", "finish_run", "prepare",
                        "respond:1", "record", "finalize:2", "finish_run"}));
}

TEST_F(Coordinator, BadAnswersEndTheRunBeforeAnythingIsRecorded) {
  struct Case {
    const char* what;
    TurnAnswer answer;
    std::string_view message;
  };
  auto user = text("hi");
  // Differs from the accepted role only in its capital letter, so the comparison must be exact.
  user.message.role = "Assistant";
  const std::vector<Case> cases = {
      {"duplicate call ids", calls({"c1", "c1"}), "Duplicate or missing tool-call identity"},
      {"empty call id", calls({"c1", ""}), "Duplicate or missing tool-call identity"},
      {"role other than assistant", user, "Model returned a non-assistant response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scripted s;
    s.answers = {c.answer};
    auto result = go(s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_TRUE(s.recorded.empty());
  }
}

TEST_F(Coordinator, ATruncatedAnswerIsCheckedAfterItsCallsAreRemoved) {
  // Duplicate ids of calls that a truncation removes do not matter.
  Scripted s;
  // The same ids are refused in a complete answer. Here the calls are dropped before identities
  // are checked, so the cut answer is recorded and the run goes on to "done".
  s.answers = {calls({"c1", "c1"}, true), text("done")};
  ASSERT_TRUE(go(s));
  EXPECT_EQ(s.recorded.size(), 2u);
}

// Replan goes straight back to `prepare_turn`. Done ends the run successfully, without
// `finalize_turn` or `finish_run`.
TEST_F(Coordinator, DoneEndsTheRunWithoutAModelCallAndReplanPreparesAgain) {
  Scripted s;
  s.plans = {TurnPlan::Replan, TurnPlan::Done};
  ASSERT_TRUE(go(s));
  EXPECT_EQ(s.log, (Log{"resume_pending", "prepare", "prepare"}));
}

// The token is looked at before the first call to the runtime, so not even `resume_pending` is
// logged.
TEST_F(Coordinator, CancellationBeforeATurn) {
  Scripted s;
  async::CancellationToken token;
  token.cancel();
  auto result = go(s, token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "__cancelled");
  EXPECT_TRUE(s.log.empty());

  // Cancelled while the turn was prepared: no model call follows.
  Scripted t;
  async::CancellationToken during;
  // `go` receives a copy of this token; copies share their state, so cancelling here reaches the
  // running coordinator.
  t.on_prepare = [&] { during.cancel(); };
  result = go(t, during);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "__cancelled");
  EXPECT_EQ(t.log, (Log{"resume_pending", "prepare"}));
}

}  // namespace
}  // namespace kovra::agent_core
