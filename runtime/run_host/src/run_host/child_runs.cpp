// The runs of child agents, which the engine drives itself: each is entered in the run registry
// when its execution begins and leaves it when the execution ends, so an approval it asks for
// finds the run registered, and the app's inputs and stops reach it as they reach the person's
// own runs.

#include <optional>
#include <string>

#include "host_state.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"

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
  return [](RunControl entered) -> Task<Result<std::optional<RunControl>>> {
    co_return std::optional<RunControl>(std::move(entered));
  }(std::move(control));
}

RuntimeHost::Task<void> RuntimeHost::run_ended(std::string run_id) { return leave(state_->services, std::move(run_id)); }

}  // namespace kovra::runtime::run_host
