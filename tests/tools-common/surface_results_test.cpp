// Step receipts, batch values, approvals of a batch, the needs a batch asks for, window changes
// and the journal hooks.

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/tools_common/surface_results.hpp"
#include "scripted_driver.hpp"

namespace kovra::tools_common::surface {
namespace {

// Makes a step result with fixed timings, so a row states only what affects its receipt. Reason
// and hint are absent unless given, and an absent one is left out of the JSON.
StepResult result(std::uint64_t i, std::string kind, StepStatus status, Executed executed,
                  std::optional<std::string> reason = std::nullopt, std::optional<std::string> hint = std::nullopt) {
  StepResult r;
  r.step = i;
  r.kind = std::move(kind);
  r.status = status;
  r.executed = executed;
  r.reason = std::move(reason);
  r.hint = std::move(hint);
  // The two timings differ, so a receipt that mixed them up would not match.
  r.perform_ms = 12;
  r.settle_ms = 3;
  return r;
}

TEST(SurfaceResults, StepReceipts) {
  struct Case {
    StepResult r;
    std::string receipt;
  };
  // Outcome comes from status and executed together. Done gives succeeded whether or not input was
  // sent, as the wait row shows. A stopped step gives failed if it was executed, rejected if it
  // was not, and uncertain if that is undetermined. Only the undetermined row has executed as null
  // and input_quiescent as false. The step number is written twice, as step and as index.
  const std::vector<Case> cases = {
      {result(0, "click", StepStatus::done, Executed::yes),
       R"({"step":0,"kind":"click","status":"done","index":0,"outcome":"succeeded","result":{"executed":true,)"
       R"("outcome":"succeeded"},"input_quiescent":true,"perform_ms":12,"settle_ms":3})"},
      {result(1, "wait", StepStatus::done, Executed::no),
       R"({"step":1,"kind":"wait","status":"done","index":1,"outcome":"succeeded","result":{"executed":false,)"
       R"("outcome":"succeeded"},"input_quiescent":true,"perform_ms":12,"settle_ms":3})"},
      {result(2, "press", StepStatus::stopped, Executed::undetermined, "r", "h"),
       R"({"step":2,"kind":"press","status":"stopped","reason":"r","hint":"h","index":2,"outcome":"uncertain",)"
       R"("result":{"executed":null,"outcome":"uncertain"},"input_quiescent":false,"perform_ms":12,"settle_ms":3})"},
      {result(3, "type", StepStatus::stopped, Executed::yes, "r"),
       R"({"step":3,"kind":"type","status":"stopped","reason":"r","index":3,"outcome":"failed",)"
       R"("result":{"executed":true,"outcome":"failed"},"input_quiescent":true,"perform_ms":12,"settle_ms":3})"},
      {result(4, "key", StepStatus::stopped, Executed::no, "r"),
       R"({"step":4,"kind":"key","status":"stopped","reason":"r","index":4,"outcome":"rejected",)"
       R"("result":{"executed":false,"outcome":"rejected"},"input_quiescent":true,"perform_ms":12,"settle_ms":3})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(step_receipt(c.r)), c.receipt);
}

TEST(SurfaceResults, BatchValuesAndTheirOutcomes) {
  // Completed is not set here and the expected text says true, so that is its default.
  BatchResult two;
  two.steps = {result(0, "click", StepStatus::done, Executed::yes),
               result(1, "click", StepStatus::done, Executed::yes)};
  two.sent = true;
  // An observation without a screenshot: the value gets an observation member but no image and no
  // observation_id.
  two.observation = Observed{};
  // Three different numbers, so that each one is seen to land under its own name in timing.
  two.windows_ms = 1;
  two.steps_ms = 2;
  two.observe_ms = 3;
  // Steps are shorter here than in a receipt: number, kind and status, plus reason and hint when
  // present. Empty changes are still written, as {}.
  EXPECT_EQ(json::to_string(batch_value(two)),
            R"({"completed":true,"steps":[{"step":0,"kind":"click","status":"done"},{"step":1,"kind":"click",)"
            R"("status":"done"}],)"
            R"("changes":{},"observation":{"screen":{"width":0,"height":0},"windows":[]},"outcome":"succeeded",)"
            R"("timing":{"windows_ms":1,"steps_ms":2,"observe_ms":3}})");

  // No observation is set on this result, and the member is then missing from the value altogether
  // instead of being null.
  BatchResult stale;
  stale.completed = false;
  stale.sent = true;
  // One step of each status. The skipped step's reason names the step that stopped, counted from
  // 0.
  stale.steps = {result(0, "click", StepStatus::done, Executed::yes),
                 result(1, "click", StepStatus::stopped, Executed::no, "gone", "again"),
                 result(2, "click", StepStatus::skipped, Executed::no, "Step 1 stopped.")};
  // Opened windows are written as records, closed ones by title only.
  stale.changes.opened = {testing::window("w2", "Report")};
  stale.changes.closed = {"Mail"};
  stale.changes.focus = "Report";
  // The outcome is failed although the stopped step was not executed, because sent is true: step 0
  // had already acted. With sent false, the last row of the next table gives rejected for such a
  // stop.
  EXPECT_EQ(json::to_string(batch_value(stale)),
            R"({"completed":false,"steps":[{"step":0,"kind":"click","status":"done"},{"step":1,"kind":"click",)"
            R"("status":"stopped","reason":"gone","hint":"again"},{"step":2,"kind":"click","status":"skipped",)"
            R"("reason":"Step 1 stopped."}],"changes":{"opened":[{"id":"w2","title":"Report"}],"closed":["Mail"],)"
            R"("focus":"Report"},"outcome":"failed","timing":{"windows_ms":0,"steps_ms":0,"observe_ms":0}})");

  struct Case {
    std::vector<StepResult> steps;
    bool sent;
    bool lost;
    std::string outcome;
  };
  // Completed keeps its default in all of these rows, so the outcome has to come from the other
  // members. No steps at all is a success, and a skipped step after a finished one does not spoil
  // it. An undetermined step makes the batch uncertain even when an earlier step succeeded.
  const std::vector<Case> cases = {
      {{}, false, false, "succeeded"},
      {{result(0, "click", StepStatus::done, Executed::yes), result(1, "click", StepStatus::skipped, Executed::no)},
       true,
       false,
       "succeeded"},
      {{result(0, "click", StepStatus::stopped, Executed::undetermined)}, true, true, "uncertain"},
      {{result(0, "click", StepStatus::done, Executed::yes),
        result(1, "click", StepStatus::stopped, Executed::undetermined)},
       true,
       false,
       "uncertain"},
      {{result(0, "click", StepStatus::stopped, Executed::yes)}, true, false, "failed"},
      {{result(0, "click", StepStatus::stopped, Executed::no)}, false, false, "rejected"},
  };
  for (const auto& c : cases) {
    BatchResult r;
    r.steps = c.steps;
    r.sent = c.sent;
    r.session_lost = c.lost;
    EXPECT_EQ(batch_value(r).at("outcome").get_string(), c.outcome);
  }

  BatchResult shot;
  // The hex escape ends at P, which is not a hex digit, so the image is four bytes: 89 50 4E 47.
  // Base64 turns the first three into iVBO and the last into Rw==, hence the two padding signs
  // expected below.
  shot.observation = Observed{Observation{}, Screenshot{"\x89PNG", "image/png"}};
  auto first = batch_value(shot);
  // The same result is converted a second time to show that the observation_id is made during the
  // conversion and not kept in the result. Code that needs one id must hold on to one value.
  auto second = batch_value(shot);
  EXPECT_EQ(first.at("image_base64").get_string(), "iVBORw==");
  EXPECT_EQ(first.at("content_type").get_string(), "image/png");
  EXPECT_TRUE(first.at("observation_id").get_string().starts_with("desk-"));
  // Five of the 41 characters are the prefix desk-, which leaves 36 for the part that differs
  // between calls.
  EXPECT_EQ(first.at("observation_id").get_string().size(), 41u);
  EXPECT_NE(first.at("observation_id"), second.at("observation_id"));
  // The picture stands beside the observation, so the observation can be read without carrying the
  // encoded image.
  EXPECT_FALSE(first.at("observation").as_object().contains("image_base64"));
}

TEST(SurfaceResults, LoneObservationsAndFailures) {
  Observed observed;
  observed.observation.controls = {
      Control{"c1", "button", "OK", std::nullopt, false, {}, {"press"}, std::nullopt, false}};
  // Here a control is condensed to one line with id, role and quoted name, while
  // encode_observation writes it as an object. The steps it admits are not part of that line.
  EXPECT_EQ(json::to_string(observation_value(observed)),
            R"({"screen":{"width":0,"height":0},"windows":[],"controls":["c1 button \"OK\""],"outcome":"succeeded"})");
  // Only reason and hint come from the caller. The value states that no input was dispatched, so
  // it suits a failure to observe and not one that happens while steps are being sent.
  EXPECT_EQ(
      json::to_string(failure_value("r", "h")),
      R"({"outcome":"failed","code":"desktop_observation_failed","input_dispatched":false,"reason":"r","hint":"h"})");
}

TEST(SurfaceResults, ApprovedPermits) {
  const Target mail{TargetKind::app, "Mail"};
  const Target site{TargetKind::origin, "https://a.example"};
  struct Case {
    Approved approved;
    std::optional<Target> target;
    ApprovalGroup group;
    // Passed as the third argument of permits: whether the driver can tell which target a step
    // will reach. It decides which untargeted rule applies.
    bool knows;
    bool permits;
  };
  const std::vector<Case> cases = {
      {Approved({{mail, ApprovalGroup::text}}, {}, false), mail, ApprovalGroup::text, true, true},
      // An app approved for another heading falls through to the untargeted rule.
      {Approved({{mail, ApprovalGroup::text}}, {}, false), mail, ApprovalGroup::navigate, true, false},
      {Approved({{mail, ApprovalGroup::text}}, {ApprovalGroup::navigate}, true), mail, ApprovalGroup::navigate, true,
       true},
      {Approved({{mail, ApprovalGroup::text}}, {}, true), mail, ApprovalGroup::navigate, true, false},
      {Approved({{mail, ApprovalGroup::text}}, {}, true), mail, ApprovalGroup::navigate, false, true},
      // An origin that is not approved is refused whatever else was approved.
      {Approved({}, {ApprovalGroup::navigate}, true), site, ApprovalGroup::navigate, false, false},
      {Approved({{site, ApprovalGroup::navigate}}, {}, false), site, ApprovalGroup::navigate, false, true},
      {Approved({{Target{TargetKind::origin, "https://A.example"}, ApprovalGroup::navigate}}, {}, false), site,
       ApprovalGroup::navigate, false, false},
      // No target on a driver that cannot tell: exactly `untargeted`.
      {Approved({}, {}, true), std::nullopt, ApprovalGroup::open, false, true},
      {Approved({}, {ApprovalGroup::open}, false), std::nullopt, ApprovalGroup::open, false, false},
  };
  // Counts by index because the rows have no name; the number printed on failure is the position
  // in the table.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(c.approved.permits(c.target, c.group, c.knows), c.permits) << i;
  }
}

TEST(SurfaceResults, NeedsOfABatch) {
  const auto b =
      testing::batch(R"({"steps":[{"kind":"click","x":1,"y":1},{"kind":"click","x":2,"y":2},)"
                     R"({"kind":"move","x":1,"y":1},{"kind":"click","x":3,"y":3},{"kind":"type","text":"a"},)"
                     R"({"kind":"type","text":"b"},{"kind":"key","keys":"enter"}]})");
  const LabelledTarget mail{Target{TargetKind::app, "Mail"}, "Mail"};
  // The plan is matched to the steps by position. It has six entries for seven steps, so the final
  // key step has none, and the sixth entry, for the second type step, names no target.
  const std::vector<std::optional<LabelledTarget>> plan = {mail, mail, mail, mail, mail, std::nullopt};
  // The three clicks on Mail fold into one need, and the move asks for nothing. The two type steps
  // stay apart because one has a target and the other does not, which leaves its label empty. The
  // key step adds no shortcut need, since the plan ends before it.
  EXPECT_EQ(needs_of(b, plan), (std::vector<Need>{{mail.target, ApprovalGroup::navigate, "Mail"},
                                                  {mail.target, ApprovalGroup::text, "Mail"},
                                                  {std::nullopt, ApprovalGroup::text, ""}}));
  // Without a plan nothing is asked for, even though the batch itself contains steps with groups.
  EXPECT_TRUE(needs_of(b, {}).empty());
}

TEST(SurfaceResults, WindowChanges) {
  using testing::window;
  const std::vector<Window> before = {window("1", "A", true), window("2", "B"), window("3", "C")};
  // Window A has focus in both lists, and focus is still unset: it reports a move of the focus,
  // not where the focus is.
  EXPECT_EQ(changes(before, before), Changes{});
  // Windows 4 and 5 are new, 1 and 3 are gone, and the focus goes from 1 to 2. Opened follows the
  // order of the later list and closed that of the earlier one.
  const auto c = changes(before, {window("4", "D"), window("2", "B", true), window("5", "E")});
  EXPECT_EQ(c.opened, (std::vector<Window>{window("4", "D"), window("5", "E")}));
  EXPECT_EQ(c.closed, (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(c.focus, "B");
  // With no windows before, a focused window counts as a change of focus.
  EXPECT_EQ(changes({}, {window("1", "A", true)}).focus, "A");
  // Windows are matched by id, so a new title on window 1 is not taken for a move of the focus.
  EXPECT_FALSE(changes(before, {window("1", "A renamed", true)}).focus);
}

// Keeps intents and receipts in one list, so their order relative to each other can be checked,
// not just their contents.
class MemoryJournal final : public StepJournal {
 public:
  std::vector<std::string> records;
  bool refuse_intent = false;
  // The parameters are taken by value, so the coroutine's frame owns its copies and they last
  // until it has finished, whatever the caller does with its own.
  async::Task<Result<void>> record_intent(std::string invocation, std::size_t index, json::Value step) override {
    // Returns before anything is noted, so a refused intent leaves no record.
    if (refuse_intent) co_return Error::coded("cancelled_before_step_intent");
    records.push_back("intent " + invocation + " " + std::to_string(index) + " " + json::to_string(step));
    co_return ok();
  }
  async::Task<Result<void>> record_receipt(std::string invocation, std::size_t index, json::Value receipt) override {
    // Notes the outcome alone, which keeps the timings of a receipt out of the expected strings.
    records.push_back("receipt " + invocation + " " + std::to_string(index) + " " +
                      std::string(receipt.at("outcome").get_string()));
    co_return ok();
  }
};

class Progress final : public ProgressReporter {
 public:
  bool fail = false;
  std::vector<std::string> seen;
  async::Task<Result<void>> report(std::size_t index, std::size_t count, Step step) override {
    // The call is noted before the failure is returned, so seen lists the reports that were
    // refused as well.
    seen.push_back(std::to_string(index) + "/" + std::to_string(count) + " " + std::string(step.kind_name()));
    if (fail) co_return Error::coded("progress", "no progress");
    co_return ok();
  }
};

TEST(SurfaceResults, JournalHooksRecordIntentsAndReceipts) {
  testing::Harness h;
  auto journal = std::make_shared<MemoryJournal>();
  auto progress = std::make_shared<Progress>();
  // The vectors are spelled out because make_shared cannot forward bare braces to a constructor.
  // This scope approves no pair and no group, only the untargeted flag.
  auto scope =
      std::make_shared<Approved>(std::vector<std::pair<Target, ApprovalGroup>>{}, std::vector<ApprovalGroup>{}, true);
  auto hooks = std::make_shared<JournalHooks>(journal, "inv-1", progress, scope);
  // Compares addresses: the hooks must hand back the very scope they were given, not an equal
  // copy.
  EXPECT_EQ(hooks->approval_scope(), scope.get());
  // run_batch is a coroutine, so the test's runtime has to drive it to its end before the result
  // can be read. Observe is none and the wait lasts 0 seconds.
  auto r = h.runtime.block_on(
      run_batch(h.driver, hooks,
                testing::batch(R"({"steps":[{"kind":"press","id":"a"},{"kind":"wait","seconds":0}],"observe":"none"})"),
                h.cancel, h.pace, h.clock));
  EXPECT_TRUE(r.completed);
  EXPECT_EQ(progress->seen, (std::vector<std::string>{"0/2 press", "1/2 wait"}));
  // For each step the intent comes before its receipt, and step 1 is not announced until step 0
  // has its receipt. The steps are written back from their typed form, which is why 0 seconds
  // appears as 0.0.
  EXPECT_EQ(journal->records,
            (std::vector<std::string>{R"(intent inv-1 0 {"kind":"press","id":"a"})", "receipt inv-1 0 succeeded",
                                      R"(intent inv-1 1 {"kind":"wait","seconds":0.0})", "receipt inv-1 1 succeeded"}));

  // A progress reporter that fails keeps the intent unrecorded and the step unsent.
  progress->fail = true;
  // Removes the four records of the first run, so that an empty list says something about the
  // second.
  journal->records.clear();
  auto refused = h.runtime.block_on(
      run_batch(h.driver, hooks, testing::batch(R"({"steps":[{"kind":"press","id":"a"}],"observe":"none"})"), h.cancel,
                h.pace, h.clock));
  EXPECT_TRUE(journal->records.empty());
  // The text after the colon comes from the reporter's error message. In the last run the error
  // has only a code, and the code takes that place.
  EXPECT_EQ(refused.steps[0].reason, "The step was not sent: no progress");

  // The reporter has to work again before the journal's refusal can be reached, because progress
  // is reported ahead of the intent.
  progress->fail = false;
  journal->refuse_intent = true;
  auto cancelled = h.runtime.block_on(
      run_batch(h.driver, hooks, testing::batch(R"({"steps":[{"kind":"press","id":"a"}],"observe":"none"})"), h.cancel,
                h.pace, h.clock));
  EXPECT_EQ(cancelled.steps[0].reason, "The step was not sent: cancelled_before_step_intent");
  // A refused intent must mean that nothing was sent, so executed is a definite no and not
  // undetermined.
  EXPECT_EQ(cancelled.steps[0].executed, Executed::no);
}

TEST(SurfaceResults, ReferenceRecorderLearnsTheControlsABatchNames) {
  ReferenceRecorder recorder;
  const auto b = testing::batch(R"({"steps":[{"kind":"press","id":"a"},{"kind":"drag","id":"b","to_id":"c"},)"
                                R"({"kind":"click","x":1,"y":1},{"kind":"key","keys":"enter","id":"d"}]})");
  // The labels are thrown away; the calls matter only because label_with asks the lookup about
  // each control it needs, and the recorder notes the ids asked for.
  for (const auto& s : b.steps) (void)label_with(s, recorder.lookup());
  // Ids appear in the order of the steps, with a drag giving id before to_id. The click by
  // position adds none, and the key step adds its optional id.
  EXPECT_EQ(recorder.ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace kovra::tools_common::surface
