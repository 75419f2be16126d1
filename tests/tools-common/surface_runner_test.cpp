// The batch runner on a scripted driver and a manual clock: one scenario per path, each with its
// exact texts, the tri-state `executed` and the batch outcome the model reads.

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_results.hpp"
#include "scripted_driver.hpp"

namespace kovra::tools_common::surface {
namespace {

using namespace std::chrono_literals;
using testing::batch;
using testing::Harness;
using testing::window;

// These texts are compared word for word with the runner's hints, so rewording one in the runner
// means changing it here as well.
constexpr std::string_view kStaleHint =
    "The screen changed. Use the new observation and send the remaining steps again.";
constexpr std::string_view kFailedHint =
    "Check the new observation; retry once differently if the step did not take effect.";
constexpr std::string_view kApprovalHint =
    "Nothing was sent for this step. Use the new observation and send the remaining steps as a new batch; the user is "
    "asked then.";

// Reads the outcome out of the JSON built by batch_value, so the tests check the serialised word
// and not a field of the result.
std::string outcome_of(const BatchResult& r) { return std::string(batch_value(r).at("outcome").get_string()); }

// The part of a step result that is compared. A nullopt means the reason or hint must be absent,
// not that it goes unchecked; text and timings are not covered and need their own checks.
struct Expect {
  StepStatus status;
  std::optional<std::string> reason;
  std::optional<std::string> hint;
  Executed executed;
};

void expect_steps(const BatchResult& r, const std::vector<Expect>& expected) {
  // The size check guards the indexing below. ASSERT_EQ returns from this helper only, so the
  // calling test goes on after a mismatch.
  ASSERT_EQ(r.steps.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Steps are numbered from zero, and skipped steps keep their own entry, so a result has as
    // many entries as the batch has steps.
    EXPECT_EQ(r.steps[i].step, i);
    EXPECT_EQ(r.steps[i].status, expected[i].status) << i;
    EXPECT_EQ(r.steps[i].reason, expected[i].reason) << i;
    EXPECT_EQ(r.steps[i].hint, expected[i].hint) << i;
    EXPECT_EQ(r.steps[i].executed, expected[i].executed) << i;
  }
}

TEST(SurfaceRunner, CancelledBeforeTheFirstStepSendsNothing) {
  Harness h;
  h.cancel.cancel();
  auto r = h.run(batch(R"({"steps":[{"kind":"press","id":"a"},{"kind":"type","text":"x"}],"observe":"none"})"));
  const std::string reason = "The task was stopped.";
  // The step the runner was about to start is stopped; the one behind it is skipped and carries
  // the same reason.
  expect_steps(r, {{StepStatus::stopped, reason, std::nullopt, Executed::no},
                   {StepStatus::skipped, reason, std::nullopt, Executed::no}});
  EXPECT_FALSE(r.completed);
  EXPECT_FALSE(r.sent);
  // No step was executed, which makes the outcome "rejected" and not "failed".
  EXPECT_EQ(outcome_of(r), "rejected");
  EXPECT_TRUE(h.hooks->befores.empty());
  // One list is read before the first step and one after the batch. Cancelling suppresses neither,
  // and no perform call stands between them.
  EXPECT_EQ(h.driver->calls, (std::vector<std::string>{"windows", "windows"}));
}

TEST(SurfaceRunner, CancelledBetweenStepsKeepsWhatRan) {
  Harness h;
  // The hook fires once step 0 has its result, so the cancel is in place when the runner comes to
  // step 1.
  h.hooks->on_after = [&](const StepResult&) { h.cancel.cancel(); };
  auto r = h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":2},{"kind":"click","x":3,"y":4}],"observe":"none"})"));
  expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                   {StepStatus::stopped, "The task was stopped.", std::nullopt, Executed::no}});
  EXPECT_TRUE(r.sent);
  // Step 0 took effect before the stop, so the same cancel that gives "rejected" on an untouched
  // batch gives "failed" here.
  EXPECT_EQ(outcome_of(r), "failed");
}

TEST(SurfaceRunner, ThePersonsInputPausesAndStopsTheBatch) {
  Harness h;
  // The person moves the mouse while step 2 is carried out.
  h.driver->perform_takes = 10ms;
  // The input is stamped with the clock's time during a perform, so it falls inside the batch and
  // the runner can only notice it before a later step.
  h.driver->on_perform = [&](std::size_t n) {
    if (n == 2) h.driver->last_input = h.clock->now();
  };
  const auto before = h.clock->now();
  auto r = h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"click","x":1,"y":1},)"
                       R"({"kind":"click","x":1,"y":1},{"kind":"click","x":1,"y":1},{"kind":"click","x":1,"y":1}],)"
                       R"("observe":"none"})"),
                 100ms);
  const std::string reason = "The user used the mouse or keyboard, so the batch paused until they stopped.";
  const std::string hint = "Look at the new observation; the screen may have changed. Continue from there.";
  // The pause does not resume the batch: once the person is quiet, the next step is still stopped
  // so that the model looks again. Only the stopped step carries the hint; the skipped one has
  // just the reason.
  expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                   {StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                   {StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                   {StepStatus::stopped, reason, hint, Executed::no},
                   {StepStatus::skipped, reason, std::nullopt, Executed::no}});
  // It waited until five seconds passed without input, and no longer.
  EXPECT_GE(h.clock->now() - before, 5s);
  // The span is measured from before the batch, so the performs of 10 ms each count too; the upper
  // bound leaves room for them.
  EXPECT_LT(h.clock->now() - before, 6s);
  EXPECT_EQ(outcome_of(r), "failed");

  // Input that never stops: the pause gives up after 600 seconds.
  Harness busy;
  busy.driver->perform_takes = 1ms;
  // The input time lies 10000 seconds ahead of the clock, far beyond the 600 second limit, so five
  // quiet seconds can never be reached during the pause.
  busy.driver->on_perform = [&](std::size_t) { busy.driver->last_input = busy.clock->now() + 10000s; };
  const auto start = busy.clock->now();
  auto stuck =
      busy.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"click","x":1,"y":1}],"observe":"none"})"), 10s);
  // Giving up has no text of its own; the step is stopped with the same reason as after a pause
  // that ended normally.
  EXPECT_EQ(stuck.steps[1].reason, reason);
  EXPECT_GE(busy.clock->now() - start, 600s);
  EXPECT_LT(busy.clock->now() - start, 620s);
}

TEST(SurfaceRunner, ApprovalRefusalsSendNothing) {
  auto approved = std::make_shared<Approved>();
  // An approval pairs a target with a group. This single pair is enough for the press on
  // ok.example in the last block, and the other two blocks fail against it.
  approved->targets = {{Target{TargetKind::origin, "https://ok.example"}, ApprovalGroup::navigate}};
  {
    Harness h;
    h.hooks->scope = approved;
    // The target is what gets compared with the approvals, while the label beside it is what the
    // reason shows: "other.example" without the scheme.
    h.driver->labelled = LabelledTarget{Target{TargetKind::origin, "https://other.example"}, "other.example"};
    auto r = h.run(batch(
        R"({"steps":[{"kind":"move","id":"m"},{"kind":"press","id":"a"},{"kind":"press","id":"b"}],"observe":"none"})",
        true));
    const std::string reason = "This step would act on other.example, which the user has not approved for it.";
    // Approval is checked step by step and not for the whole batch up front, so the move has
    // already been carried out when the press is refused.
    expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                     {StepStatus::stopped, reason, std::string(kApprovalHint), Executed::no},
                     {StepStatus::skipped, reason, std::nullopt, Executed::no}});
    // The refused press never reached the before hook, so the approval check has to come ahead of
    // it.
    EXPECT_EQ(h.hooks->befores, (std::vector<std::size_t>{0}));  // the move needs no approval
  }
  {
    Harness h;
    h.hooks->scope = approved;  // no target known, untargeted steps not allowed
    auto r = h.run(batch(R"({"steps":[{"kind":"press","id":"a"}],"observe":"none"})", true));
    // An unknown target counts as not approved: the runner refuses rather than letting the step
    // through.
    expect_steps(
        r, {{StepStatus::stopped, "What this step would act on could not be told, so it needs the user's approval.",
             std::string(kApprovalHint), Executed::no}});
    EXPECT_EQ(outcome_of(r), "rejected");
    // The driver is asked for the target after the first window list, and the refusal then leaves
    // no perform call.
    EXPECT_EQ(h.driver->calls, (std::vector<std::string>{"windows", "target press", "windows"}));
  }
  {
    Harness h;
    h.hooks->scope = approved;
    // The counterpart of the first block: same scope, but the labelled target matches the approved
    // pair, so the press goes through.
    h.driver->labelled = LabelledTarget{Target{TargetKind::origin, "https://ok.example"}, "ok.example"};
    auto r = h.run(batch(R"({"steps":[{"kind":"press","id":"a"}],"observe":"none"})", true));
    EXPECT_TRUE(r.completed);
  }
}

TEST(SurfaceRunner, BeforeStepRefusalKeepsTheStepUnsent) {
  Harness h;
  h.hooks->refuse_before = "cancelled_before_step_intent";
  auto r = h.run(batch(R"({"steps":[{"kind":"press","id":"a"},{"kind":"press","id":"b"}],"observe":"none"})"));
  // The hook's own text is appended to a fixed prefix, and the skipped step repeats the whole
  // sentence.
  const std::string reason = "The step was not sent: cancelled_before_step_intent";
  expect_steps(r, {{StepStatus::stopped, reason, std::nullopt, Executed::no},
                   {StepStatus::skipped, reason, std::nullopt, Executed::no}});
  // A step refused by the before hook gets no after call, so after hooks must not be counted on to
  // see every stopped step.
  EXPECT_TRUE(h.hooks->afters.empty());
}

TEST(SurfaceRunner, PasswordFieldsAreNeverTyped) {
  Harness h;
  h.driver->password_ids = {"pw"};
  auto r = h.run(batch(
      R"({"steps":[{"kind":"set_text","id":"pw","text":"hunter2"},{"kind":"press","id":"ok"}],"observe":"none"})"));
  // Here the skipped step does not repeat the reason but names the stopped step by its zero-based
  // number. Cancelling, pausing and approval refusals pass their reason on instead.
  expect_steps(r, {{StepStatus::stopped, "This is a password field; the assistant never types passwords.",
                    "Do not retry. Ask the user to do this part themselves.", Executed::no},
                   {StepStatus::skipped, "Step 0 stopped.", std::nullopt, Executed::no}});
  // The driver is asked whether the field takes a password before anything is performed; asking
  // later would let the text out. The press behind it is never sent either.
  EXPECT_EQ(h.driver->calls, (std::vector<std::string>{"windows", "enters_password set_text", "windows"}));
  EXPECT_EQ(outcome_of(r), "rejected");
}

TEST(SurfaceRunner, WaitsAndAppearances) {
  {  // a text that never shows
    Harness h;
    const auto before = h.clock->now();
    auto r = h.run(batch(
        R"({"steps":[{"kind":"wait","appears":"Done","seconds":2.5},{"kind":"press","id":"a"}],"observe":"none"})"));
    // The seconds are printed as given, 2.5 without padding. A wait sends nothing, so even a
    // failed one is Executed::no, and the outcome below is "rejected".
    expect_steps(r, {{StepStatus::stopped, "\"Done\" did not appear within 2.5 seconds.", std::string(kFailedHint),
                      Executed::no},
                     {StepStatus::skipped, "Step 0 stopped.", std::nullopt, Executed::no}});
    EXPECT_GE(h.clock->now() - before, 2500ms);
    // Asked at once, then every 250 ms (the poll's floor) until the deadline.
    EXPECT_EQ(std::count(h.driver->calls.begin(), h.driver->calls.end(), "appears Done"), 11);
    EXPECT_EQ(outcome_of(r), "rejected");
  }
  {  // a text that shows on the third look; ten seconds by default
    Harness h;
    // One answer per look: two misses, then the text is there.
    h.driver->appearances = {false, false, true};
    auto r = h.run(batch(R"({"steps":[{"kind":"wait","appears":"Done"}],"observe":"none"})"));
    // Done and Executed::no go together for a wait: it succeeded, yet nothing was sent. That is
    // why the outcome can be "succeeded" while sent stays false.
    expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::no}});
    EXPECT_EQ(r.steps[0].settle_ms, 0u);
    EXPECT_EQ(outcome_of(r), "succeeded");
    EXPECT_FALSE(r.sent);
  }
  {  // a plain wait sleeps one second and is not settled
    Harness h;
    const auto before = h.clock->now();
    auto r = h.run(batch(R"({"steps":[{"kind":"wait"}],"observe":"none"})"), 1s);
    expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::no}});
    EXPECT_EQ(h.clock->now() - before, 1s);
    // The time slept is booked as perform time, so the whole second shows up here and none of it
    // under settling.
    EXPECT_EQ(r.steps[0].perform_ms, 1000u);
    EXPECT_EQ(r.steps[0].settle_ms, 0u);
    EXPECT_EQ(std::count(h.driver->calls.begin(), h.driver->calls.end(), "settle"), 0);
  }
}

TEST(SurfaceRunner, ElementPairsSkipSettlingAndTheWindowCheck) {
  Harness h;
  h.driver->settle_takes = 30ms;
  auto r = h.run(batch(
      R"({"steps":[{"kind":"press","id":"a"},{"kind":"set_text","id":"b","text":"x"},{"kind":"click","x":1,"y":1}],)"
      R"("observe":"none"})"));
  // The press and the set_text both name a control, so nothing is settled or listed between them.
  // The click goes by position and needs a screen at rest, so settle and a window list come before
  // it. The last click is settled and checked too, and the final list belongs to the end of the
  // batch.
  EXPECT_EQ(h.driver->calls,
            (std::vector<std::string>{"windows", "perform press", "enters_password set_text", "perform set_text",
                                      "settle", "windows", "perform click", "settle", "windows", "windows"}));
  // Zero because the next step also names a control. The set_text gets its 30 ms because a click
  // by position follows it.
  EXPECT_EQ(r.steps[0].settle_ms, 0u);
  EXPECT_EQ(r.steps[1].settle_ms, 30u);
  EXPECT_EQ(r.steps[2].settle_ms, 30u);
  EXPECT_TRUE(r.completed);
}

TEST(SurfaceRunner, AnUnexpectedWindowStopsTheBatch) {
  const auto mail = window("w1", "Mail", true);
  const auto report = window("w2", "Report", true);
  {
    Harness h;
    // The lists are answered in order: the first is the state before the batch, the second what
    // the check after the click sees, with Report added.
    h.driver->window_lists = {std::vector<Window>{mail}, std::vector<Window>{window("w1", "Mail"), report}};
    auto r =
        h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"press","id":"a"},{"kind":"press","id":"b"}],)"
                    R"("observe":"none"})"));
    const std::string reason = "A new window opened: \"Report\".";
    // The click itself worked, so it stays done. The steps behind it are skipped without any step
    // being marked stopped.
    expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                     {StepStatus::skipped, reason, std::nullopt, Executed::no},
                     {StepStatus::skipped, reason, std::nullopt, Executed::no}});
    EXPECT_FALSE(r.completed);
    // Nothing failed, so the outcome is "succeeded" even though two steps never ran. Only
    // completed tells that the batch was cut short.
    EXPECT_EQ(outcome_of(r), "succeeded");
    EXPECT_EQ(r.changes.opened, (std::vector<Window>{report}));
    EXPECT_EQ(r.changes.focus, "Report");
  }
  {  // the same window after an open step is what the step was for
    Harness h;
    h.driver->window_lists = {std::vector<Window>{mail}, std::vector<Window>{mail, report}};
    auto r =
        h.run(batch(R"({"steps":[{"kind":"open","target":"Report"},{"kind":"press","id":"a"}],"observe":"none"})"));
    EXPECT_TRUE(r.completed);
  }
  {  // or before a wait for it to appear
    Harness h;
    h.driver->window_lists = {std::vector<Window>{mail}, std::vector<Window>{mail, report}};
    h.driver->appearances = {true};
    // The click would normally make the new window a surprise; it is the following wait that
    // excuses it, so the check has to look at the next step as well as the one just done.
    auto r =
        h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"wait","appears":"Report"}],"observe":"none"})"));
    EXPECT_TRUE(r.completed);
  }
}

TEST(SurfaceRunner, AFailedFirstWindowListStopsNothingAndReportsNoChanges) {
  Harness h;
  // Without a first list there is nothing to compare with. Taking the failure for an empty list
  // would make Mail and Notes look newly opened and stop the batch after the first click.
  h.driver->window_lists = {DriverError{DriverErrorKind::failed, "no list"},
                            std::vector<Window>{window("w1", "Mail", true), window("w2", "Notes")}};
  auto r = h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"click","x":2,"y":2}],"observe":"none"})"));
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(r.changes, Changes{});
  EXPECT_EQ(json::to_string(batch_value(r).at("changes")), "{}");

  // A window that opens after the first list was read is still news.
  Harness later;
  // The list read after step 0 becomes the basis for the next check. Popup appears in the list
  // after step 1, so step 2 is the one held back.
  later.driver->window_lists = {DriverError{DriverErrorKind::failed, "no list"},
                                std::vector<Window>{window("w1", "Mail")},
                                std::vector<Window>{window("w1", "Mail"), window("w3", "Popup")}};
  auto popped = later.run(
      batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"click","x":2,"y":2},{"kind":"click","x":3,"y":3}],)"
            R"("observe":"none"})"));
  EXPECT_EQ(popped.steps[2].reason, "A new window opened: \"Popup\".");
  // Changes compare the batch's end with its start, and the start was never read. Popup therefore
  // stops the batch but is not listed as opened.
  EXPECT_EQ(popped.changes, Changes{});

  // Nor does a list after the batch that could not be read close every window.
  Harness unread;
  const std::vector<Window> mail = {window("w1", "Mail", true)};
  // The three answers serve the list before the batch, the check after the click and the list at
  // the end. If the failed last one counted as empty, Mail would be reported as closed.
  unread.driver->window_lists = {mail, mail, DriverError{DriverErrorKind::failed, "no list"}};
  auto closed = unread.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1}],"observe":"none"})"));
  EXPECT_TRUE(closed.completed);
  EXPECT_EQ(closed.changes, Changes{});
}

TEST(SurfaceRunner, ALostSessionIsUncertainWithoutChangesOrObservation) {
  Harness h;
  h.driver->window_lists = {std::vector<Window>{window("w1", "Mail", true), window("w2", "Notes")}};
  // The copy answers with text, and the click after it loses the session.
  h.driver->performs = {std::optional<std::string>("copied"),
                        DriverError{DriverErrorKind::session_lost, "Screen sharing ended."}};
  // No "observe" is given, so an observation would normally follow; its absence below is due to
  // the lost session and not to the batch.
  auto r = h.run(batch(R"({"steps":[{"kind":"copy"},{"kind":"click","x":1,"y":1},{"kind":"click","x":2,"y":2}]})"));
  // The click may or may not have arrived before the session ended, so it is undetermined, which
  // makes the whole outcome "uncertain" although the copy ran.
  expect_steps(r, {{StepStatus::done, std::nullopt, std::nullopt, Executed::yes},
                   {StepStatus::stopped, "Screen sharing ended.",
                    "Screen control ended. Stop and tell the user; do not retry.", Executed::undetermined},
                   {StepStatus::skipped, "Step 1 stopped.", std::nullopt, Executed::no}});
  // Text gathered before the loss is kept.
  EXPECT_EQ(r.steps[0].text, "copied");
  EXPECT_TRUE(r.session_lost);
  EXPECT_FALSE(r.observation);
  EXPECT_EQ(r.changes, Changes{});
  EXPECT_EQ(outcome_of(r), "uncertain");
  // No window list after the batch and no observation.
  EXPECT_EQ(std::count(h.driver->calls.begin(), h.driver->calls.end(), "windows"), 2);
  // The lists counted above are the one before the batch and the one after the copy. After the
  // lost click not even a settle is tried.
  EXPECT_EQ(h.driver->calls.back(), "perform click");
}

TEST(SurfaceRunner, FailuresByKind) {
  using A = testing::Answer<std::optional<std::string>>;
  // Each row holds the driver's failure, then the hint, the executed state and the outcome it must
  // lead to. The message is "gone" in all of them, so the differences can come only from the kind.
  // A plain failure counts as executed, while stale and unsupported do not.
  const std::vector<std::tuple<A, std::string, Executed, std::string>> cases = {
      {DriverError{DriverErrorKind::stale, "gone"}, std::string(kStaleHint), Executed::no, "rejected"},
      {DriverError{DriverErrorKind::unsupported, "gone"},
       "Use a different step for this control, for example click its position on the screenshot.", Executed::no,
       "rejected"},
      {DriverError{DriverErrorKind::uncertain, "gone"},
       "The step may already have taken effect. Check the new observation before doing anything; never send it again "
       "blindly.",
       Executed::undetermined, "uncertain"},
      {DriverError{DriverErrorKind::failed, "gone"}, std::string(kFailedHint), Executed::yes, "failed"},
  };
  for (const auto& [failure, hint, executed, outcome] : cases) {
    Harness h;
    h.driver->performs = {failure};
    auto r = h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1}],"observe":"controls"})"));
    expect_steps(r, {{StepStatus::stopped, "gone", hint, executed}});
    EXPECT_EQ(outcome_of(r), outcome);
    EXPECT_EQ(h.driver->calls.back(), "observe controls");  // observed even after a failure
    // The after hook is told about a failed step even when it was not executed, unlike a step the
    // before hook refused.
    ASSERT_EQ(h.hooks->afters.size(), 1u);
    EXPECT_EQ(h.hooks->afters[0].executed, executed);
  }
}

TEST(SurfaceRunner, AFailureThatIsNoDriverErrorCountsAsUncertain) {
  Harness h;
  // Only the message reaches the result, not the code "io". The runner cannot tell whether the
  // click got out before the error, so it takes the careful reading and gives the uncertain hint.
  h.driver->plain_failure.emplace(Error::coded("io", "The helper pipe broke."));
  auto r = h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1}],"observe":"none"})"));
  expect_steps(r, {{StepStatus::stopped, "The helper pipe broke.",
                    "The step may already have taken effect. Check the new observation before doing anything; never "
                    "send it again blindly.",
                    Executed::undetermined}});
  EXPECT_EQ(outcome_of(r), "uncertain");
}

TEST(SurfaceRunner, TheObservationAfterTheBatch) {
  struct Case {
    std::string batch;
    // The driver's last call, or nullopt when no observation may be made.
    std::optional<std::string> call;
  };
  // With no "observe" given, the way the step is addressed decides: by id the controls are enough,
  // by position the screenshot is needed too. An explicit value wins over that, and "screenshot"
  // still brings the controls along.
  const std::vector<Case> cases = {
      {R"({"steps":[{"kind":"press","id":"a"}]})", "observe controls"},
      {R"({"steps":[{"kind":"click","x":1,"y":1}]})", "observe both"},
      {R"({"steps":[{"kind":"move","id":"a"}]})", "observe controls"},
      {R"({"steps":[{"kind":"move","x":1,"y":1}]})", "observe both"},
      {R"({"steps":[{"kind":"press","id":"a"}],"observe":"none"})", std::nullopt},
      {R"({"steps":[{"kind":"click","x":1,"y":1}],"observe":"controls"})", "observe controls"},
      {R"({"steps":[{"kind":"press","id":"a"}],"observe":"screenshot"})", "observe both"},
  };
  for (const auto& c : cases) {
    Harness h;
    auto r = h.run(batch(c.batch));
    if (c.call) {
      EXPECT_EQ(h.driver->calls.back(), *c.call) << c.batch;
    } else {
      // With "none" the list after the batch is the last thing asked of the driver.
      EXPECT_EQ(h.driver->calls.back(), "windows") << c.batch;
    }
  }
  Harness h;
  // A failed capture does not fail the batch. The result still has an observation, empty but for a
  // note, so the model learns why it sees nothing.
  h.driver->observed = testing::Answer<Observed>(DriverError{DriverErrorKind::failed, "The capture stopped."});
  auto r = h.run(batch(R"({"steps":[{"kind":"press","id":"a"}]})"));
  ASSERT_TRUE(r.observation);
  EXPECT_EQ(json::to_string(batch_value(r).at("observation")),
            R"({"screen":{"width":0,"height":0},"windows":[],)"
            R"("notes":["Could not observe after the batch: The capture stopped."]})");

  // Refused by the journal (the task moved after the steps), the screen is not looked at.
  Harness refused;
  // The refusal comes before the driver is asked, so the last call stays "windows", but the note
  // has the same form as for a failed capture.
  refused.hooks->refuse_observation = "Task state changed before dispatch.";
  auto unobserved = refused.run(batch(R"({"steps":[{"kind":"press","id":"a"}]})"));
  EXPECT_EQ(refused.driver->calls.back(), "windows");
  ASSERT_TRUE(unobserved.observation);
  EXPECT_EQ(json::to_string(batch_value(unobserved).at("observation").at("notes")),
            R"(["Could not observe after the batch: Task state changed before dispatch."])");
}

TEST(SurfaceRunner, AnEmptyBatchListsWindowsTwiceAndObserves) {
  Harness h;
  // With no steps, completed holds trivially and nothing is sent, yet the outcome is "succeeded"
  // and not "rejected". With no step going by position, the observation is of the controls only.
  auto r = h.run(Batch{});
  EXPECT_TRUE(r.completed);
  EXPECT_FALSE(r.sent);
  EXPECT_EQ(h.driver->calls, (std::vector<std::string>{"windows", "windows", "observe controls"}));
  EXPECT_EQ(outcome_of(r), "succeeded");
}

TEST(SurfaceRunner, TimingsComeFromTheClock) {
  Harness h;
  h.driver->perform_takes = 40ms;
  h.driver->settle_takes = 15ms;
  auto r = h.run(batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"click","x":1,"y":1}],"observe":"none"})"));
  EXPECT_EQ(r.steps[0].perform_ms, 40u);
  EXPECT_EQ(r.steps[0].settle_ms, 15u);
  // Two steps of 40 ms performing and 15 ms settling: 2 * (40 + 15) = 110.
  EXPECT_EQ(r.steps_ms, 110u);
  // Listing windows moves the clock by nothing in this script, so any other value would mean step
  // time was booked here.
  EXPECT_EQ(r.windows_ms, 0u);
}

}  // namespace
}  // namespace kovra::tools_common::surface
