// The turn steps of a run on the in-memory ports: what a turn checks before it calls the model,
// the records it makes of the model's calls, and when a run counts as finished.

#include <gtest/gtest.h>

#include <algorithm>

#include "kovra/agent_core/failure.hpp"
#include "kovra/agent_core/session.hpp"
#include "run_harness.hpp"

namespace kovra::agent_core {
namespace {

using testing::answer;
using testing::RunHarness;

// Claims every run as maintenance whatever its record holds, so the turn steps take the branch
// that ends without a model call.
class MaintenanceHost final : public ports::RunHost {
 public:
  ports::Task<Result<bool>> maintenance(ports::RunRecord) override { co_return true; }
};

// The turns alone, without the frame of the run loop.
Result<void> turns(RunHarness& h, engine::RunControl* control_out = nullptr) {
  auto agent = h.agent();
  // The journal is filled from h.run at this point, so a test must set the status, the settings or
  // the ids on h.run before it calls this helper. The opening request takes its run, session and
  // prompt from the same record.
  h.journal->add_run(h.run);
  h.journal->add_request(h.run.id, h.run.session_id,
                         agent_types::context::Message::from_text("user", h.run.input.prompt));
  // The control is handed out before the turns start. Its copies share the stop flag and the
  // cancellation state, which is how a test sees through its own copy what the turns did to
  // theirs.
  auto control = agent.control_generation(h.run.id, 0);
  if (control_out != nullptr) *control_out = control;
  // A new EndClaimSlot for each call keeps one run's claim to the end from reaching another.
  return fakes::run(h.runtime, engine::run_turns(agent, h.services().dispatch, control,
                                                 std::make_shared<engine::EndClaimSlot>()));
}

// Matches whole entries: an entry that holds more text than the name is not counted.
std::size_t count(const std::vector<std::string>& log, std::string_view op) {
  return static_cast<std::size_t>(std::count(log.begin(), log.end(), op));
}

TEST(RunSession, WhatATurnChecksBeforeItCallsTheModel) {
  {
    SCOPED_TRACE("a run that is no longer running");
    RunHarness h;
    h.run.status = "waiting_user";
    auto result = turns(h);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, engine::kRunNotActive);
    // No reset of the model shows that the status is checked before the turn touches the model at
    // all.
    EXPECT_EQ(h.model->resets.load(), 0);
  }
  {
    SCOPED_TRACE("a stop recorded in the journal");
    RunHarness h;
    // Only the journal knows of this stop; the control starts out unset. The turn has to ask the
    // journal and then carry the answer into both the stop flag and the cancellation token, which
    // the two checks on control below confirm.
    h.journal->stops.insert(h.run.id);
    engine::RunControl control;
    auto result = turns(h, &control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, coordinator::kCancelled);
    EXPECT_TRUE(control.stop->load());
    EXPECT_TRUE(control.cancellation.is_cancelled());
    // The stop is found before the turn takes steering input, so no queued message is used up by a
    // run that will not answer it.
    EXPECT_EQ(count(h.journal->log(), "take_queued_inputs:steer"), 0u);
  }
  {
    SCOPED_TRACE("hosted web search the policy refuses");
    RunHarness h;
    // The presence of the settings object is what asks for web search; its fields keep their
    // defaults.
    h.run.input.settings.web_search.emplace();
    h.policy->web_search_allowed = false;
    auto result = turns(h);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, ports::kWebSearchNotGranted);
    EXPECT_TRUE(h.model->requests.empty());
  }
  {
    SCOPED_TRACE("a maintenance run");
    RunHarness h;
    // Repeats the steps of turns() because that helper builds its own agent, and the host has to
    // be set on the agent before its control is made and the turns run.
    auto result = [&] {
      auto built = h.agent();
      built.set_host(std::make_shared<MaintenanceHost>());
      h.journal->add_run(h.run);
      auto control = built.control_generation(h.run.id, 0);
      return fakes::run(h.runtime, engine::run_turns(built, h.services().dispatch, control,
                                                     std::make_shared<engine::EndClaimSlot>()));
    }();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(h.model->requests.empty());
    // Compaction is forced for maintenance; an empty history has nothing to fold.
    EXPECT_EQ(h.journal->event_kinds(), (std::vector<std::string>{"context.compaction.skipped", "context.stats"}));
  }
}

// A run's opening that looked at what waits stands for the first turn's look, unless calls were
// resumed first: what they did may have changed what waits, so the turn looks again.
TEST(RunSession, TheFirstTurnTakesTheOpeningsLookUnlessCallsWereResumed) {
  struct Case {
    const char* what;
    bool resumed;
  };
  // Each case runs the same script twice, with and without a look in the opening, and compares the
  // two counts.
  for (const Case& c : std::vector<Case>{{"no call to resume", false}, {"a planned call resumed", true}}) {
    SCOPED_TRACE(c.what);
    // Returns how often the journal was asked for a stop, which serves as the measure of how often
    // the turn looked at what waits.
    auto looks = [&](bool opening_looks) {
      RunHarness h;
      auto writer = std::make_shared<fakes::FakeTool>(fakes::definition("files_write"));
      h.tools = {writer};
      h.run.id = "run-1";
      h.run.session_id = "session-1";
      // The planned call is in the journal before the run starts. The scripted answer asks for no
      // tool, so the one execution expected below can come only from the resumption.
      if (c.resumed) {
        h.journal->unresolved = {
            ports::UnresolvedInvocation{fakes::invocation(writer->definition(), json::Object(), "inv-1"), "planned"}};
      }
      h.journal->opening_looks = opening_looks;
      h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Hi"))});
      auto result = turns(h);
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_EQ(h.model->requests.size(), 1u);
      EXPECT_EQ(writer->executions.load(), c.resumed ? 1 : 0);
      return count(h.journal->log(), "stop_requested");
    };
    // Only the difference counts, so other stop checks in the run do not matter. If a run without
    // the opening's look logs n, one with it logs n when nothing was resumed, since that look
    // replaces the turn's, and n + 1 after a resumed call, since both are made.
    const std::size_t apart = looks(false);
    EXPECT_EQ(looks(true), apart + (c.resumed ? 1 : 0));
  }
}

TEST(RunSession, AQueuedFollowUpKeepsTheRunGoingForAnotherTurn) {
  RunHarness h;
  // The follow-up waits from the start, yet the first turn still ends with its own answer. Only
  // then does the run go on, so the script needs one answer for each of the two turns.
  h.journal->queue(h.run.id, "follow_up", json::Object{{"text", "and more"}});
  h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("Hi"))});
  h.model->script.push_back(fakes::ModelTurn{{}, answer(fakes::assistant("More"))});
  auto result = turns(h);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(h.model->requests.size(), 2u);
  EXPECT_EQ(count(h.journal->log(), "complete_or_continue"), 1u);
  EXPECT_EQ(h.journal->event_kinds(), (std::vector<std::string>{"context.stats", "model.completed", "turn.completed",
                                                                "context.stats", "model.completed", "turn.completed"}));
}

// A failed call is reported with the model's diagnostic of the failure, whatever its shape, and a
// failure that is not the model's with null.
TEST(RunSession, ModelFailedCarriesTheDiagnosticOrNull) {
  using failure::ModelFailure;
  using failure::ModelFailureKind;
  struct Case {
    const char* name;
    Error failure;
    json::Value payload;
  };
  // Serves both as the diagnostic put into the failure and as the payload expected in the event,
  // which shows that it passes through unchanged.
  const json::Object rejected{{"http_status", 429}, {"provider_issue", "rate_limited"}};
  const Case cases[] = {
      {"a model failure", failure::to_error(ModelFailure{ModelFailureKind::ProviderRejected, "refused", rejected}),
       rejected},
      {"a diagnostic that is no object",
       failure::to_error(ModelFailure{ModelFailureKind::Connection, "broke", json::Value("reset")}),
       json::Value("reset")},
      {"a failure that is not the model's", Error::coded("journal_busy", "busy"),
       json::Value(nullptr)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunHarness h;
    fakes::ModelTurn turn;
    // The turn's answer holds an error in place of a reply, so the model call itself fails.
    turn.answer = c.failure;
    h.model->script.push_back(std::move(turn));
    ASSERT_FALSE(turns(h));
    const auto events = h.journal->events();
    // The events are a local copy, so begin, end and the iterator found all belong to one
    // container that stays alive through the checks.
    const auto failed =
        std::find_if(events.begin(), events.end(), [](const auto& e) { return e.kind == "model.failed"; });
    ASSERT_NE(failed, events.end());
    // Comparing the written JSON treats an object, a bare string and null alike.
    EXPECT_EQ(json::to_string(failed->payload), json::to_string(c.payload));
  }
}

TEST(RunSession, RecordsOfTheModelsCalls) {
  auto run = fakes::run_record();
  // A placeholder knows nothing but the id, so its effect is "unknown" and it does not count as an
  // independent read.
  const auto tool = engine::placeholder_definition("lookup");
  EXPECT_EQ(json::to_string(tool.to_value()),
            json::to_string(json::Value(json::Object{{"id", "lookup"},
                                                     {"version", 1},
                                                     {"description", ""},
                                                     {"schema", json::Object()},
                                                     {"effect", "unknown"},
                                                     {"resources", json::Array()},
                                                     {"timeout_ms", 1000},
                                                     {"independent_read", false}})));
  const json::Value args = json::Object{{"q", "x"}};
  // The fingerprint depends on its inputs alone, so the same call gives the same 64 characters
  // again. The grant is passed apart from the run: raising its revision to 2 changes the result
  // though the run is the same, so a call repeated under a later grant does not match the earlier
  // one.
  const auto same = engine::invocation_fingerprint(run, run.input.grant, tool, args);
  EXPECT_EQ(same, engine::invocation_fingerprint(run, run.input.grant, tool, args));
  EXPECT_EQ(same.size(), 64u);
  auto other_run = fakes::run_record("run-2");
  EXPECT_NE(same, engine::invocation_fingerprint(other_run, run.input.grant, tool, args));
  auto later_grant = run.input.grant;
  later_grant.revision = 2;
  EXPECT_NE(same, engine::invocation_fingerprint(run, later_grant, tool, args));

  auto settings = run.input.settings;
  // An absent web search is written as null instead of being left out, so the later elements keep
  // their positions. Once it is set, the same place holds its full settings, and a change to them
  // changes the key.
  EXPECT_EQ(engine::request_key(7, run.input.grant, settings), R"([7,1,"openai","test-model",null,null])");
  settings.web_search.emplace();
  settings.web_search->max_uses = 3;
  EXPECT_EQ(engine::request_key(7, run.input.grant, settings),
            R"([7,1,"openai","test-model",{"allowed_domains":[],"blocked_domains":[],"max_uses":3},null])");
}

TEST(RunSession, ResultLimitFollowsTheFreeInputBudget) {
  struct Case {
    std::uint64_t input, fixed, limit;
  };
  // The expected limits are three quarters of input minus fixed, held between 12000 and 48000. A
  // free budget of 30000 gives 22500; 80000 would give 60000 and is cut to 48000; 10000 would give
  // 7500 and is raised to 12000. A fixed part larger than the input must not wrap around and also
  // gives 12000. With 40003 free the result is 30002, so the multiplication comes before the
  // rounding division.
  for (const auto& c : std::vector<Case>{
           {100000, 20000, 48000}, {30000, 20000, 12000}, {40000, 10000, 22500}, {10, 20, 12000}, {40003, 0, 30002}}) {
    EXPECT_EQ(engine::result_limit(c.input, c.fixed), c.limit) << c.input << " " << c.fixed;
  }
}

}  // namespace
}  // namespace kovra::agent_core
