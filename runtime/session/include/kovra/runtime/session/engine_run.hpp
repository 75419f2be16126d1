#pragma once
// The engine's part of a hosted run: from the run's stored rows to the end of the engine's drive.

#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/run_loop.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/session/runs.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::session {

// The prompt of a maintenance run left blank.
inline constexpr std::string_view kMaintenancePrompt = "Thu gọn lịch sử hội thoại";

// The engine agent of one run over the runtime's four ports: the shared run journal, a model port
// of its own, the run's host and the policy that judges calls by the host's tool back ends. The
// engine's own history and skill tools are registered with it. The run's maintenance flag, when
// the caller read it, is handed to the host.
Result<agent_core::engine::Agent> new_agent(std::shared_ptr<services::RuntimeServices> services,
                                            std::shared_ptr<const Subsystems> subsystems,
                                            const std::string& conversation_id, const std::string& run_id,
                                            std::optional<std::string> resume_run_id,
                                            std::optional<bool> maintenance = std::nullopt);

// What every hosted run executes under: the shared clock, the tool search over the run's tools
// loaded on demand, the agent tools, and a log for failures nobody else can be told of.
agent_core::engine::RunServices run_services(std::shared_ptr<services::RuntimeServices> services);

// The prompt a run begins with: a blank prompt of a maintenance run asks for the compaction.
std::string begin_prompt(std::string_view prompt, bool maintenance);

// The store part of a run's preparation, inside the caller's transaction, for a run without a
// project: its skills bound (or carried over from the run it resumes) and a blank maintenance
// prompt settled. A run start does it with the run's rows, so the run's first step costs no commit
// of its own. Answers false, doing nothing, for a run with a project: its trusted project skills
// are read from the folder before they are bound.
Result<bool> bind_run_without_project(store::Store::Locked& store, std::string_view conversation_id,
                                      std::string_view run_id);

// What the engine of a run whose skills are bound reads before anything else: the run's facts and
// its Studio preload plan. The job that wrote and bound the run reads it too, inside the same
// transaction, so the engine's first step costs no trip to the store.
Result<std::shared_ptr<EngineOpening>> read_engine_opening(store::Store::Locked& store, std::string_view run_id);

// Drives the run to its end; the engine records the run's status. Answers the engine's outcome.
// `bound`: the run's preparation was already committed by `bind_run_without_project`; `opening`,
// when given, is what `read_engine_opening` read for it then.
async::Task<Result<void>> run_engine(std::shared_ptr<services::RuntimeServices> services,
                                     std::shared_ptr<const Subsystems> subsystems, std::string conversation_id,
                                     std::string run_id, async::CancellationToken cancellation, bool bound = false,
                                     std::shared_ptr<EngineOpening> opening = nullptr);

}  // namespace kovra::runtime::session
