// The take-up of child agents after start-up. Their links, inboxes, reports and runs outlive the
// process in the journal; their drivers do not. Once per process the runtime resumes helpers whose
// interruption is still unreported, drives children with waiting messages and starts a run in each
// parent that has reports nobody read. The update gate is held meanwhile, so no install starts
// under runs being resumed.

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/model_port/model_port.hpp"
#include "kovra/runtime/session/agents.hpp"
#include "kovra/runtime/session/engine_run.hpp"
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
  if (!started)
    log_event(logging::Level::warn, "agent_parent_run_failed",
              {{"session", parent}, {"error", started.error().message}});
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

async::Task<void> resume_agents(std::shared_ptr<services::RuntimeServices> services,
                                std::shared_ptr<const Subsystems> subsystems) {
  // An agent of no run: its host serves the runs it drives and wakes their parents.
  auto agent = new_agent(services, std::move(subsystems), "", "", std::nullopt);
  if (!agent) {
    log_failure("agent_recovery_failed", agent.error());
    co_return;
  }
  auto hosted = run_services(services);
  co_await resume_agents(services->run_control.update_gate, std::move(*agent), std::move(hosted));
}

}  // namespace kovra::runtime::session
