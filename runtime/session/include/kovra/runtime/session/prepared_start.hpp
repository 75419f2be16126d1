#pragma once
// The start of a run nobody asked for over the protocol: a parent conversation woken by its
// child agents' reports. The run journal prepares the run from the conversation's latest run, and
// it is launched like any other; the start keeps its update permit until the run is over.

#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"

namespace kovra::runtime::session {

inline constexpr std::string_view kReportsPrompt = "Reports from agents";

// Prepares and launches the reports run of `session_id`, then waits for the run to be over.
// Success also when nothing was started (no run yet, or deferred while an update installs).
async::Task<Result<void>> start_prepared_run(std::string session_id,
                                             std::shared_ptr<services::RuntimeServices> services,
                                             std::shared_ptr<const Subsystems> subsystems);

// Runs start_prepared_run in a task of its own, once no run of the conversation is at work (and
// then only while reports still wait); a failure is logged as "agent_reports_wake_failed".
void spawn_prepared_start(std::shared_ptr<services::RuntimeServices> services,
                          std::shared_ptr<const Subsystems> subsystems, std::string session_id,
                          const async::Executor& executor);

// Records a deferred wake of `session_id` while an update installs: true when recorded (once per
// session), false when the installation has ended meanwhile.
bool defer_wake(services::UpdateGate& gate, const std::string& session_id);

// Waits until the registered run `run_id` is over: its driver settled it and let go of its entry.
// A stop of the run cancels its token well before that, so the token is not what is waited on.
async::Task<void> wait_run_finished(std::shared_ptr<services::RuntimeServices> services, std::string run_id);

}  // namespace kovra::runtime::session
