// The short child-agent tasks: the request to drive a child, the spawn task and the message task;
// the engine's run loop as the executor of child runs, and the services that let runs start agents.

#include "kovra/agent_core/agent_runs.hpp"

#include "kovra/agent_core/agent_tools.hpp"

namespace kovra::agent_core::agents {

// Starts a driver only if the registry accepts the child. On false nothing is spawned, because the
// child already has a driver that takes up waiting work. The registry call must therefore come
// before the spawn. The driver gets no first run and has to find its next input itself.
void drive(const Drivers& drivers, const async::Executor& executor, const std::string& parent,
           const std::string& child, bool conversation) {
  if (!drivers.agent.registry()->drive(parent, child, conversation)) return;
  async::spawn(executor, drive_child(drivers, child, std::nullopt));
}

// Claims the child in the registry first, then writes the journal, then either starts the driver
// with the new run or gives the claim back. The child id is copied out of the request up front
// because the request is moved into the journal call.
ports::Task<Result<ports::SpawnedAgent>> spawn_task(Drivers drivers, std::string parent_session, SpawnRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto registry = drivers.agent.registry();
  auto journal = drivers.agent.journal();
  const std::string child = request.input.session_id;
  const bool conversation = request.kind == agent_types::agents::AgentKind::conversation;
  if (!registry->drive(parent_session, child, conversation)) {
    // A driver already works for this child: the journal answers a repeated spawn by itself.
    co_return co_await journal->spawn_agent(std::move(parent_session), std::move(request));
  }
  // Taken once the child is claimed and before the journal creates the run, so the handles are
  // ready to go into FirstRun together with the run record.
  auto handles = registry->next_run(child);
  auto spawned = co_await journal->spawn_agent(std::move(parent_session), std::move(request));
  // Only a run created by this very call is handed over as the first run. A failed spawn, or one
  // the journal had already recorded, falls through to the release below.
  if (spawned && spawned->created) {
    async::spawn(executor, drive_child(drivers, child, FirstRun{spawned->run, std::move(handles)}));
    co_return spawned;
  }
  // The claim taken above must not outlive this call without a driver. If idle returns false the
  // child cannot be let go yet, so a driver without a first run is started to take over the claim.
  if (!registry->idle(child)) async::spawn(executor, drive_child(drivers, child, std::nullopt));
  co_return spawned;
}

// Records the message in the journal before touching the registry or a driver, so a driver started
// here finds it already stored. A failed delivery returns at once and neither cancels nor starts
// anything.
ports::Task<Result<ports::MessageDelivery>> message_task(Drivers drivers, std::string parent_session,
                                                         bool conversation, MessageRequest request) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string child = request.child_session;
  auto delivery = co_await drivers.agent.journal()->message_agent(std::move(request));
  // With current_run set, the delivery is returned as it is and no driver is requested.
  if (!delivery || delivery->current_run) co_return delivery;
  // Cancels exactly the run the journal named, not whatever the child happens to be running. The
  // request to drive follows, so that the child goes on with the message after the stop.
  if (delivery->stop_run) drivers.agent.registry()->cancel_run(child, *delivery->stop_run);
  drive(drivers, executor, parent_session, child, conversation);
  co_return delivery;
}

namespace {

// Executes one child run. The agent is either the one child_agent makes for this run or the
// driver's own, and a failure to make it ends the run with that error before the loop starts.
ports::Task<Result<void>> run_with(engine::Agent driver, engine::RunControl control, engine::RunServices base) {
  std::optional<engine::Agent> agent;
  if (base.child_agent) {
    // The run id is read here while control is still whole; control is moved into the run only at
    // the end.
    auto made = co_await base.child_agent(std::move(driver), control.run_id);
    if (!made) co_return std::move(made).error();
    agent.emplace(std::move(*made));
  } else {
    agent.emplace(std::move(driver));
  }
  // The agent hooks are added per run, which is what lets a child start agents of its own. The
  // base is moved only now, after its child_agent hook has been used.
  const auto services = with_agents(std::move(base));
  co_return co_await agent->run(std::move(control), services);
}

// A coroutine rather than a plain call because the executor is obtained by awaiting this_coro; the
// driver is then spawned on that executor.
ports::Task<void> drive_after_run(engine::Agent agent, std::string session, ports::AgentLink link,
                                  engine::RunServices base) {
  auto executor = co_await boost::asio::this_coro::executor;
  const bool conversation = link.kind == agent_types::agents::AgentKind::conversation;
  agent.drive(executor, base, link.parent_session, session, conversation);
}

// Takes its arguments by value so they live in the coroutine frame: the hook that calls it returns
// before the body has necessarily run. The result is a null tool when the name is not one of the
// agent tools.
ports::Task<Result<std::shared_ptr<ports::Tool>>> agent_tool(engine::Agent agent, engine::RunServices base,
                                                             ports::RunRecord run,
                                                             agent_types::settings::Settings settings,
                                                             agent_types::Grant grant, std::string name) {
  co_return agent.runtime_tool(base, std::move(run), std::move(settings), std::move(grant), name);
}

}  // namespace

// Each hook builds the next layer from `base` when it is called, so no services object holds
// itself.
engine::RunServices with_agents(engine::RunServices base) {
  // Starts from a full copy, so hooks not replaced below, such as child_agent, keep the value they
  // have in base.
  engine::RunServices services = base;
  services.drive = [base](engine::Agent agent, std::string session, ports::AgentLink link) {
    return drive_after_run(std::move(agent), std::move(session), std::move(link), base);
  };
  services.dispatch.runtime_tool = [base](const engine::Agent& agent, ports::RunRecord run,
                                          agent_types::settings::Settings settings, agent_types::Grant grant,
                                          std::string name) {
    return agent_tool(agent, base, std::move(run), std::move(settings), std::move(grant), std::move(name));
  };
  services.dispatch.agent_definitions = [] { return definitions(); };
  services.dispatch.notify_definition = [] { return std::optional<agent_types::ToolDefinition>(notify_definition()); };
  return services;
}

// The returned executor captures the services as given, without wrapping them; run_with adds the
// hooks anew for each run.
RunExecutor run_loop(engine::RunServices services) {
  return [services](engine::Agent agent, engine::RunControl control) {
    return run_with(std::move(agent), std::move(control), services);
  };
}

}  // namespace kovra::agent_core::agents

namespace kovra::agent_core::engine {

// Packs a copy of this agent with a run loop over the same services, so the spawned driver does
// not depend on the lifetime of this object or of the services reference.
void Agent::drive(const async::Executor& executor, const RunServices& services, const std::string& parent,
                  const std::string& child, bool conversation) const {
  agents::drive(agents::Drivers{*this, agents::run_loop(services)}, executor, parent, child, conversation);
}

}  // namespace kovra::agent_core::engine
