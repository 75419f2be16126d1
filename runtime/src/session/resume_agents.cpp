// The take-up of child agents after start-up. Their links, inboxes, reports and runs outlive the
// process in the journal; their drivers do not. Once per process the runtime resumes helpers whose
// interruption is still unreported, drives children with waiting messages and starts a run in each
// parent that has reports nobody read. The update gate is held meanwhile, so no install starts
// under runs being resumed.

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/log/runtime_log.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/session/agents.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::session {
namespace {

namespace engine = agent_core::engine;
namespace ports = agent_core::ports;

void log_event(logging::Level level, std::string_view event, json::Object fields = {}) {
  fields["event"] = event;
  logging::event(level, std::move(fields));
}

void log_failure(std::string_view event, const Error& failure) {
  log_event(logging::Level::warn, event, json::Object{{"error", failure.message}});
}

async::Task<void> start_parent_run(engine::Agent agent, std::string parent) {
  auto started = co_await agent.host()->start_run(parent);
  if (!started) log_event(logging::Level::warn, "agent_parent_run_failed", {{"session", parent}, {"error", started.error().message}});
}

// The policy of the runs this runtime hosts today: no tool runs without the person's answer.
class AskingPolicy final : public ports::PolicyProvider {
 public:
  std::uint64_t revision() const override { return 0; }
  async::Task<Result<ports::PolicyDecision>> authorize(agent_types::ToolDefinition, agent_types::Grant) override {
    co_return ports::PolicyDecision::approval_required();
  }
  json::Value describe(const agent_types::Grant& grant) const override { return grant.to_value(); }
};

void log_run_failure(std::string_view run_id, const Error& failure) {
  log_event(logging::Level::warn, "run_failure_unrecorded", {{"run", run_id}, {"error", failure.message}});
}

// The agent of the take-up: over the runtime's journal, belonging to no run; each child run it
// drives gets a model port of its own.
Result<engine::Agent> recovery_agent(services::RuntimeServices& services, const RunHosting& shared) {
  model_port::PortServices port_services{services.store, shared.credentials, shared.clock, {}, services.blocking};
  auto model = model_port::ModelPort::create(std::move(port_services), "", "", std::nullopt);
  auto built = engine::Agent::create(shared.journal, std::move(model), std::make_shared<AskingPolicy>(), {});
  if (!built) return std::move(built).error();
  built->set_host(std::make_shared<engine::DefaultHost>());
  return built;
}

}  // namespace

async::Task<void> resume_agents(services::UpdateGate& gate, engine::Agent agent, engine::RunServices run_services) {
  const auto permit = gate.shared();
  if (gate.installing.load() || gate.desktop_update_required.load()) {
    const std::string_view reason = gate.installing.load() ? "update_installing" : "desktop_update_required";
    log_event(logging::Level::info, "agent_recovery_skipped", {{"reason", reason}});
    co_return;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  agent_core::agents::Drivers drivers{agent, agent_core::agents::run_loop(std::move(run_services))};
  auto resumed = co_await agent_core::agents::resume_children(std::move(drivers), std::nullopt);
  if (!resumed) {
    log_failure("agent_recovery_failed", resumed.error());
    co_return;
  }
  auto parents = co_await agent.journal()->parents_with_reports();
  if (!parents) {
    log_failure("agent_recovery_failed", parents.error());
    co_return;
  }
  for (auto& parent : *parents) async::spawn(executor, start_parent_run(agent, std::move(parent)));
}

async::Task<void> resume_agents(std::shared_ptr<services::RuntimeServices> services) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto shared = hosting(*services, executor);
  auto agent = recovery_agent(*services, *shared);
  if (!agent) {
    log_failure("agent_recovery_failed", agent.error());
    co_return;
  }
  engine::RunServices base;
  base.dispatch.clock = shared->clock;
  base.log = log_run_failure;
  auto run_services = agent_tools(services, std::move(base));
  co_await resume_agents(services->run_control.update_gate, std::move(*agent), std::move(run_services));
}

}  // namespace kovra::runtime::session
