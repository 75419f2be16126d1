// Child agents' runs: from a spawn to the parent woken by the child's report, messages that start
// new runs, interrupts that reach only their own run, children that cannot start, and the
// take-up of unfinished children after a restart.

#include <algorithm>

#include "agent-core/agent_world.hpp"
#include "kovra/agent_core/dispatch.hpp"
#include "kovra/agent_core/resume_prompt.hpp"

namespace kovra::agent_core::agents {
namespace {

using agent_types::agents::AgentKind;
using testing::AgentWorld;

class AgentRuns : public AgentWorld {
 public:
  // Spawns the helper "scout" and waits until its first run is over; answers its session.
  std::string spawn_helper(json::Object extra = {}) {
    json::Object args{{"name", "scout"}, {"task", "Look around."},
                      {"scope", json::Object{{"write", json::Array{"/work/scout"}}}}};
    for (auto& [key, value] : extra) args[key] = value;
    auto result = call(kSpawnName, args);
    EXPECT_TRUE(result && result->outcome == Outcome::succeeded);
    settle();
    return child_session("inv-1");
  }

  std::vector<std::string> runs_executed() {
    std::lock_guard lock(mutex);
    return executed;
  }

  ports::RunRecord run_of(const std::string& id) {
    std::lock_guard lock(journal->mutex);
    return journal->runs.at(id);
  }

  // Waits until `done` holds.
  void await(const std::function<bool()>& done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(done());
  }
};

TEST_F(AgentRuns, SpawnRunsTheChildAndItsReportWakesTheParent) {
  on_run = [this](engine::RunControl control) -> ports::Task<Result<void>> {
    {
      // The run's report is what the parent waits for.
      std::lock_guard lock(journal->mutex);
      journal->awaiting[control.run_id] = "session-1";
    }
    co_return co_await end_run(*agent, control.run_id);
  };
  const auto child = spawn_helper();
  const auto runs = runs_executed();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(run_of(runs[0]).status, "completed");
  EXPECT_EQ(run_of(runs[0]).session_id, child);
  EXPECT_EQ(host_log(), (std::vector<std::string>{"run_started:" + runs[0], "start_run:session-1"}));

  // A message stored for a new run drives the child again, under the grant its link allows.
  journal->pending_grants["session-1"] = parent_run.input.grant;
  auto sent = call(kMessageName, json::Object{{"to", "scout"}, {"text", "And the cellar."}}, "inv-2");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->data.at("delivery").as_string(), "next_run");
  settle();
  const auto after = runs_executed();
  ASSERT_EQ(after.size(), 2u);
  const auto second = run_of(after[1]);
  EXPECT_EQ(second.input.prompt, "And the cellar.");
  EXPECT_EQ(second.input.grant.revision, 1u);
  EXPECT_EQ(testing::places(second.input.grant), std::vector<std::string>{"/work/scout"});
  EXPECT_EQ(journal->take_inbox_scopes.back(), "/work/scout");
}

// A message to an idle helper starts its next run under the grant its parent holds now: the grant
// change the parent's run has queued, else that run's own grant.
TEST_F(AgentRuns, AnIdleHelpersNextRunTakesItsParentsCurrentGrant) {
  auto spawned = call(kSpawnName, json::Object{{"name", "scout"}, {"task", "Look around."}});
  ASSERT_TRUE(spawned && spawned->outcome == Outcome::succeeded);
  settle();
  struct Case {
    std::string label;
    std::optional<agent_types::Grant> queued;
    std::vector<std::string> places;
  };
  const std::vector<Case> cases = {
      {"no grant change queued", std::nullopt, {"/work"}},
      {"a grant change queued", testing::grant_writing({"/work/notes"}), {"/work/notes"}},
  };
  std::size_t runs = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.queued) journal->pending_grants["session-1"] = *c.queued;
    auto sent = call(kMessageName, json::Object{{"to", "scout"}, {"text", "And the cellar."}},
                     "inv-" + std::to_string(++runs));
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->data.at("delivery").as_string(), "next_run");
    settle();
    const auto executed_runs = runs_executed();
    ASSERT_EQ(executed_runs.size(), runs);
    const auto next = run_of(executed_runs.back());
    EXPECT_EQ(next.input.prompt, "And the cellar.");
    EXPECT_EQ(testing::places(next.input.grant), c.places);
  }
  EXPECT_TRUE(journal->failed_inboxes.empty());
}

TEST_F(AgentRuns, AnInterruptCancelsOnlyTheRunItNames) {
  std::mutex seen_mutex;
  std::map<std::string, bool> cancelled;  // by run: whether its token was cancelled while it ran
  std::atomic<int> running{0};
  on_run = [&](engine::RunControl control) -> ports::Task<Result<void>> {
    ++running;
    auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
    co_await async::sleep_for(clock, std::chrono::milliseconds(500), control.cancellation);
    {
      std::lock_guard lock(seen_mutex);
      cancelled[control.run_id] = control.cancellation.is_cancelled() && control.stop->load();
    }
    --running;
    co_return co_await end_run(*agent, control.run_id);
  };
  auto spawned = call(kSpawnName, json::Object{{"name", "scout"}, {"task", "Look around."}});
  ASSERT_TRUE(spawned);
  await([&] { return running.load() == 1; });
  const auto first = runs_executed().at(0);
  const auto child = child_session("inv-1");
  journal->pending_grants["session-1"] = parent_run.input.grant;

  // An interrupt aimed at a run that is not the one in progress reaches nothing.
  journal->inbox[child] = {"Stop that."};
  journal->message_answer = Result<ports::MessageDelivery>(ports::MessageDelivery{false, "some-old-run"});
  ASSERT_TRUE(call(kMessageName, json::Object{{"to", "scout"}, {"text", "x"}, {"mode", "interrupt"}}, "inv-2"));
  // The one aimed at the run in progress stops it, and the message starts the next run.
  journal->message_answer = Result<ports::MessageDelivery>(ports::MessageDelivery{false, first});
  ASSERT_TRUE(call(kMessageName, json::Object{{"to", "scout"}, {"text", "x"}, {"mode", "interrupt"}}, "inv-3"));
  await([&] { return runs_executed().size() == 2u; });
  const auto second = runs_executed().at(1);
  // A late interrupt for the first run does not reach the second.
  ASSERT_TRUE(call(kMessageName, json::Object{{"to", "scout"}, {"text", "x"}, {"mode", "interrupt"}}, "inv-4"));
  settle();
  std::lock_guard lock(seen_mutex);
  EXPECT_TRUE(cancelled.at(first));
  EXPECT_FALSE(cancelled.at(second));
}

TEST_F(AgentRuns, AChildThatCannotStartReportsToItsParent) {
  const auto child = spawn_helper();
  struct Case {
    std::string label;
    std::function<void(AgentRuns&)> setup;
    std::string code;
  };
  const std::vector<Case> cases = {
      // The parent conversation has no run left, so no grant to derive the child's from.
      {"parent without runs", [](AgentRuns& t) { t.journal->latest_runs.erase("session-1"); },
       "agent_grant_unavailable"},
      // The journal fails while taking the inbox: the messages must not stay pending unreported.
      {"inbox not taken",
       [](AgentRuns& t) {
         t.journal->latest_runs[t.parent_run.session_id] = t.parent_run;
         t.journal->take_inbox_failures.push_back(Error::coded("database_busy", "busy"));
       },
       "agent_grant_unavailable"},
      {"journal refusal",
       [](AgentRuns& t) { t.journal->take_inbox_failures.push_back(testing::refusal("agent_limit_children", "4")); },
       "agent_limit_children"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.setup(*this);
    {
      std::lock_guard lock(host->mutex);
      host->log.clear();
    }
    journal->inbox[child] = {"More."};
    drive(Drivers{*agent, executor()}, runtime.executor(), "session-1", child, false);
    settle();
    ASSERT_FALSE(journal->failed_inboxes.empty());
    EXPECT_EQ(journal->failed_inboxes.back(), std::make_pair(child, c.code));
    EXPECT_TRUE(journal->inbox[child].empty());
    EXPECT_EQ(host_log(), std::vector<std::string>{"start_run:session-1"});
  }
  EXPECT_EQ(runs_executed().size(), 1u);
}

TEST_F(AgentRuns, ARunThatDoesNotRecordItsEndIsFailedAndWakesItsParent) {
  host->failures.emplace("run_started", Error::coded("host_down", "down"));
  const auto child = spawn_helper();
  const auto first = journal->latest_runs.at(child).id;
  EXPECT_TRUE(runs_executed().empty());
  EXPECT_EQ(run_of(first).status, "failed");
  EXPECT_EQ(journal->statuses.at(first), std::optional<std::string>("agent_run_unconfirmed"));
}

class AgentRecovery : public AgentRuns {
 public:
  // An interrupted helper of session-1 whose interruption report is pending.
  std::string interrupted_helper(std::string name) {
    ports::AgentLink link;
    link.child_session = "child-" + name;
    link.parent_session = "session-1";
    link.name = name;
    link.state = ports::AgentState::interrupted;
    journal->links[link.child_session] = link;
    auto run = fakes::run_record("old-" + name, link.child_session);
    run.status = "interrupted";
    run.input.grant = parent_run.input.grant;
    journal->add_run(run);
    journal->latest_runs[link.child_session] = run;
    journal->interrupted_helpers.push_back(link.child_session);
    return link.child_session;
  }

  Result<void> resume(std::optional<std::vector<std::string>> only = std::nullopt) {
    auto done = fakes::run(runtime, resume_children(Drivers{*agent, executor()}, std::move(only)));
    settle();
    return done;
  }
};

TEST_F(AgentRecovery, AnInterruptedHelperResumesInANewRun) {
  journal->pending_grants["session-1"] = parent_run.input.grant;
  const auto child = interrupted_helper("scout");
  const auto waiting = interrupted_helper("reader");
  journal->interrupted_helpers.pop_back();  // reader only has waiting messages
  journal->waiting_children = {waiting};
  journal->inbox[waiting] = {"Read this."};

  ASSERT_TRUE(resume());
  EXPECT_EQ(journal->withdrawn, std::vector<std::string>{"old-scout"});
  const auto runs = runs_executed();
  ASSERT_EQ(runs.size(), 2u);
  const auto resumed = run_of(journal->latest_runs.at(child).id);
  EXPECT_EQ(resumed.input.prompt, kResumePrompt);
  EXPECT_EQ(resumed.input.resume_run_id, std::optional<std::string>("old-scout"));
  EXPECT_EQ(resumed.input.request_id, "resume:old-scout");
  EXPECT_EQ(journal->resumes, std::vector<std::string>{"old-scout->" + resumed.id});
  EXPECT_EQ(run_of(journal->latest_runs.at(waiting).id).input.prompt, "Read this.");

  // Nothing is left to take up a second time.
  ASSERT_TRUE(resume());
  EXPECT_EQ(runs_executed().size(), 2u);
}

TEST_F(AgentRecovery, AResumeThatCannotBeHandedOverIsFailedAndWakesTheParent) {
  journal->pending_grants["session-1"] = parent_run.input.grant;
  const auto child = interrupted_helper("scout");
  journal->prepare_resume_failure.emplace(Error::coded("context_lost", "lost"));
  ASSERT_TRUE(resume());
  EXPECT_TRUE(runs_executed().empty());
  const auto resumed = journal->latest_runs.at(child).id;
  EXPECT_EQ(journal->resume_failures, std::vector<std::string>{resumed});
  EXPECT_EQ(run_of(resumed).status, "failed");
}

TEST_F(AgentRecovery, JournalErrorsStopTheTakeUp) {
  journal->agent_failures.emplace("children_with_reports", Error::coded("db", "down"));
  EXPECT_FALSE(resume());
  journal->agent_failures.clear();
  journal->agent_failures.emplace("children_with_inbox", Error::coded("db", "down"));
  EXPECT_FALSE(resume());
}

}  // namespace
}  // namespace kovra::agent_core::agents

namespace kovra::agent_core::agents {
namespace {

// The same path through the engine's own run loop: the child's run answers, its report wakes the
// parent, and the child's driver looks at its inbox once more and lets go.
TEST_F(AgentRuns, ThroughTheRunLoopTheChildsReportWakesTheParent) {
  auto model = std::make_shared<fakes::FakeModel>();
  ports::ModelResponse reply;
  reply.message = fakes::assistant("Found it.");
  model->script.push_back(fakes::ModelTurn{{ports::ModelEvent::TextDelta{"Found it."}}, reply});
  parent_run.input.settings.context_window = 8192;
  parent_run.input.settings.max_output_tokens = 1024;
  auto made = engine::Agent::create(journal, model, policy, {});
  ASSERT_TRUE(made) << made.error().message;
  made->set_host(host);
  agent.emplace(std::move(*made));
  journal->children_report = true;
  journal->pending_grants["session-1"] = parent_run.input.grant;
  engine::RunServices services;
  services.dispatch.clock = std::make_shared<async::ManualClock>();
  Caller who{*agent, parent_run, parent_run.input.settings, parent_run.input.grant, run_loop(services)};

  auto started = call_as(who, kSpawnName, json::Object{{"name", "scout"}, {"task", "Find it."}}, "inv-1");
  ASSERT_TRUE(started && started->outcome == Outcome::succeeded);
  const auto child = child_session("inv-1");
  await([&] { return host_log().size() >= 2u; });
  settle();
  const auto first = journal->latest_runs.at(child).id;
  EXPECT_EQ(run_of(first).status, "completed");
  const auto log = host_log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log.front(), "run_started:" + first);
  EXPECT_EQ(log.back(), "start_run:session-1");
  std::lock_guard lock(journal->mutex);
  // The driver's own pass after the run and the run loop's hand-over may meet in one driver or
  // follow each other; either way nothing more is taken and no third pass happens.
  EXPECT_GE(journal->take_inbox_scopes.size(), 1u);
  EXPECT_LE(journal->take_inbox_scopes.size(), 2u);
}

}  // namespace
}  // namespace kovra::agent_core::agents

namespace kovra::agent_core::agents {
namespace {

TEST(AgentRuntimeTool, OnlyTheAgentToolsHaveAnObject) {
  auto made = engine::Agent::create(std::make_shared<fakes::FakeJournal>(), std::make_shared<fakes::FakeModel>(),
                                    std::make_shared<fakes::FakePolicy>(), {});
  ASSERT_TRUE(made);
  const auto run = fakes::run_record();
  const engine::RunServices services;
  for (std::string_view name : {"agent_list", "agent_stop", "agent_spawn", "agent_notify", "agent_message"}) {
    auto tool = made->runtime_tool(services, run, run.input.settings, run.input.grant, name);
    ASSERT_TRUE(tool) << name;
    EXPECT_EQ(tool->definition().id, name);
  }
  for (std::string_view name :
       {"", "agent_lis", "agent_listx", "Agent_list", "agent_stoP", "tool_search", "agent_spawn "}) {
    EXPECT_FALSE(made->runtime_tool(services, run, run.input.settings, run.input.grant, name)) << name;
  }
}

// A real run's services: the catalog offers the agent tools, a dispatched agent_spawn starts the
// child, and the child's run is executed by the agent the services make for it.
TEST_F(AgentRuns, ServicesWithAgentsServeTheToolsThroughTheDispatch) {
  auto child_model = std::make_shared<fakes::FakeModel>();
  ports::ModelResponse reply;
  reply.message = fakes::assistant("Done.");
  child_model->script.push_back(fakes::ModelTurn{{ports::ModelEvent::TextDelta{"Done."}}, reply});
  parent_run.input.settings.context_window = 8192;
  parent_run.input.settings.max_output_tokens = 1024;
  journal->pending_grants["session-1"] = parent_run.input.grant;
  std::vector<std::string> made_for;
  engine::RunServices base;
  base.dispatch.clock = std::make_shared<async::ManualClock>();
  base.child_agent = [&](engine::Agent driver, std::string run_id) -> ports::Task<Result<engine::Agent>> {
    {
      std::lock_guard lock(mutex);
      made_for.push_back(run_id);
    }
    co_return driver.with_model(child_model);
  };
  const auto services = with_agents(base);

  auto catalog = fakes::run(runtime, engine::run_tool_catalog(*agent, services.dispatch, parent_run,
                                                              parent_run.input.settings, parent_run.input.grant));
  ASSERT_TRUE(catalog);
  std::vector<std::string> offered;
  for (const auto& d : *catalog) offered.push_back(d.id);
  EXPECT_EQ(offered, (std::vector<std::string>{"agent_spawn", "agent_list", "agent_message", "agent_stop"}));

  auto spawn = std::find_if(catalog->begin(), catalog->end(), [](const auto& d) { return d.id == kSpawnName; });
  auto invocation = fakes::invocation(*spawn, json::Object{{"name", "scout"}, {"task", "Look."}}, "inv-1");
  invocation.session_id = parent_run.session_id;
  invocation.run_id = parent_run.id;
  invocation.grant_revision = parent_run.input.grant.revision;
  auto settings = parent_run.input.settings;
  auto grant = parent_run.input.grant;
  auto result = fakes::run(runtime, fakes::result_of(engine::dispatch_invocation(
                                        *agent, services.dispatch, parent_run, invocation, settings, grant, {})));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->outcome, Outcome::succeeded) << json::to_string(result->data);

  const auto child = child_session("inv-1");
  await([&] { return host_log().size() >= 2u; });
  settle();
  const auto first = journal->latest_runs.at(child).id;
  EXPECT_EQ(run_of(first).status, "completed");
  std::lock_guard lock(mutex);
  EXPECT_EQ(made_for, std::vector<std::string>{first});
}

}  // namespace
}  // namespace kovra::agent_core::agents
