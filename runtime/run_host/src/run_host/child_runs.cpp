// The runs of child agents, which the engine drives itself: each is entered in the run registry
// when its execution begins, so an approval it asks for finds the run registered, and the app's
// inputs and stops reach it as they reach the person's own runs; when the execution ends, the run
// is settled by the session's driver as the person's runs are and leaves the registry. A run of
// the managed service waits there for the app's session.

#include <optional>
#include <string>

#include "host_state.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/services/managed_session_wait.hpp"

namespace kovra::runtime::run_host {
namespace {

using agent_core::engine::RunControl;
using ServicesPtr = std::shared_ptr<services::RuntimeServices>;

void enter(services::ActiveRuns& registry, const agent_core::ports::RunRecord& run, const RunControl& control) {
  services::ActiveRun entry(run.session_id, control.cancellation);
  if (control.stop) entry.stop_requested = control.stop;
  std::lock_guard held(registry.lock);
  registry.runs.try_emplace(run.id, std::move(entry));
}

agent_core::ports::Task<void> leave(ServicesPtr services, std::string run_id) {
  // No question of the run waits any more: its gates hear a refusal, as a settled run's do.
  services->approval_waiters.release_run(run_id, services::ApprovalAnswer::rejected);
  std::optional<async::CancellationToken> finished;
  {
    auto& registry = services->run_control.active_runs;
    std::lock_guard held(registry.lock);
    if (const auto entry = registry.runs.find(run_id); entry != registry.runs.end()) {
      finished = entry->second.finished;
      registry.runs.erase(entry);
    }
  }
  if (finished) finished->cancel();
  co_return;
}

}  // namespace

RuntimeHost::Task<Result<std::optional<RunControl>>> RuntimeHost::run_started(RunRecord run, RunControl control) {
  enter(state_->services->run_control.active_runs, run, control);
  const bool of_service = run.input.settings.provider == model_port::kManagedProvider;
  return [](ServicesPtr services, bool managed, RunControl entered) -> Task<Result<std::optional<RunControl>>> {
    // A child taken up at start-up (a resumed helper, waiting messages) can come before the app's
    // sign-in, and its first model call would fail for want of the session. It waits as a woken
    // parent's run does, registered, so a stop ends the wait; however the wait ends, the run goes
    // on and meets a missing session, or its stop, on its own ordinary road.
    if (managed) {
      auto waiting = services::wait_for_managed_session(services->credentials, entered.cancellation,
                                                        services->hosting->clock, services::managed_session_wait());
      co_await std::move(waiting);
    }
    // The journal routes the service's models as the session names them; a run started over the
    // protocol refreshes the routes as it starts, and a child run, which the engine starts itself,
    // does here (before it, after a restart, the journal knows none).
    if (auto session = services->credentials.managed_session()) {
      services->hosting->journal->set_provider_models(session->models);
    }
    co_return std::optional<RunControl>(std::move(entered));
  }(state_->services, of_service, std::move(control));
}

RuntimeHost::Task<void> RuntimeHost::run_ended(RunRecord run, Result<void> outcome) {
  if (state_->end_child) return state_->end_child(state_->services, std::move(run), std::move(outcome));
  return leave(state_->services, std::move(run.id));
}

}  // namespace kovra::runtime::run_host
