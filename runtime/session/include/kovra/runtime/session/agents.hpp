#pragma once
// Child agents in the runtime's runs: the services under which a run may start helper agents and
// conversations of their own, and the take-up, after start-up, of those a previous process left
// unfinished.

#include <memory>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/run_loop.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"

namespace kovra::runtime::session {

// `base` with the agent tools offered to the model and served by the dispatch, and with the
// children a run starts driven in this process; each child's run is executed by the driving agent
// with a model port bound to that run.
agent_core::engine::RunServices agent_tools(std::shared_ptr<services::RuntimeServices> services,
                                            agent_core::engine::RunServices base);

// The agent recovery task, started once at the end of runtime.init: resumes interrupted helpers,
// drives children with waiting messages and starts a run in each parent with undelivered reports.
// Nothing is taken up while an update installs or is required. Failures are logged only.
async::Task<void> resume_agents(std::shared_ptr<services::RuntimeServices> services,
                                std::shared_ptr<const Subsystems> subsystems);

// The same over a given agent (one that belongs to no run) and the services of the runs it drives.
async::Task<void> resume_agents(services::UpdateGate& gate, agent_core::engine::Agent agent,
                                agent_core::engine::RunServices run_services);

}  // namespace kovra::runtime::session
