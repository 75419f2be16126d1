#pragma once
// Child agents' runs. A child's work happens in runs of its own session, carried out in the
// background: one driver loop per child with work takes the child's waiting messages into a new
// run, executes it and looks again, and reports to the parent when the child cannot start. The
// spawn and message tasks do the journal work of agent_spawn and agent_message in tasks of their
// own, so an accepted call completes even when the call itself is abandoned. Every task holds its
// own copy of the engine agent (shared handles only), never a reference into its starter.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/agent_requests.hpp"
#include "kovra/agent_core/agents.hpp"
#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_records.hpp"
#include "kovra/agent_core/run_loop.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/base/async/wait.hpp"

namespace kovra::agent_core::agents {

// Executes a prepared run of a child to its end: the engine's run loop over the given control.
using RunExecutor = std::function<ports::Task<Result<void>>(engine::Agent agent, engine::RunControl control)>;

// What every child-agent task holds: a copy of the engine agent and the executor of runs.
struct Drivers {
  engine::Agent agent;
  RunExecutor execute;
};

// A child's first run, handed to its driver with the handles already taken from the registry.
struct FirstRun {
  ports::RunRecord run;
  RunHandles handles;
};

// The template of a child's next run and the places its grant may write to.
struct NextInput {
  agent_types::RunInput input;
  std::vector<std::string> write_scope;
};

// Asks for the child to be worked on: starts its driver loop on `executor` unless one already
// runs, which then makes another pass.
void drive(const Drivers& drivers, const async::Executor& executor, const std::string& parent,
           const std::string& child, bool conversation);

// The journal work of a spawn; starts the child's driver when the journal created the child.
ports::Task<Result<ports::SpawnedAgent>> spawn_task(Drivers drivers, std::string parent_session, SpawnRequest request);

// The journal work of a message; a message stored for a new run drives the child, an interrupt
// first cancels exactly the run the journal named.
ports::Task<Result<ports::MessageDelivery>> message_task(Drivers drivers, std::string parent_session,
                                                         bool conversation, MessageRequest request);

// The driver loop of one child; ends when the registry lets it.
ports::Task<void> drive_child(Drivers drivers, std::string child, std::optional<FirstRun> first);

// The template of the child's next run, under a grant derived from its parent's.
ports::Task<Result<NextInput>> next_input(Drivers drivers, std::string child);

// The engine's run loop as the executor of child runs: each run is executed by the agent that
// `services` make for it and is given with_agents(services).
RunExecutor run_loop(engine::RunServices services);

// `base` for runs that may start child agents: the tool dispatch offers and serves the agent
// tools, and the end of a run of a child drives that child again; the children's runs execute
// under the same services.
engine::RunServices with_agents(engine::RunServices base);

// Takes up what an earlier process left: interrupted helpers whose interruption is still
// unreported are resumed, children with waiting messages get a driver. Only the children in
// `only` when given. The first journal error that stopped it.
ports::Task<Result<void>> resume_children(Drivers drivers, std::optional<std::vector<std::string>> only);

// Hands the resume context of a run that resumes an interrupted one to the journal; when that
// fails the run ends as failed and the operation fails.
ports::Task<Result<void>> resume_context(engine::Agent agent, ports::RunRecord run);

// The grant of a child: the caller's grant bounded by the other agent's grant when another agent
// does the work, then narrowed by `scope` unless it is null. Never wider than `caller`: the other
// agent's grant is applied as a narrowing of the caller's, never taken as it is. A principal other
// than the caller's is refused with "agent_grant_invalid".
ports::Task<Result<agent_types::Grant>> child_grant(ports::PolicyProvider& policy, agent_types::Grant caller,
                                                    std::optional<agent_types::Grant> other, json::Value scope);

// Texts and codes of child runs.
inline constexpr std::string_view kLinkMissing = "Agent link missing";
inline constexpr std::string_view kRunMissing = "Agent run missing";
inline constexpr std::string_view kParentRunMissing = "Parent run missing";
inline constexpr std::string_view kParentGrantMissing = "Parent grant missing";
inline constexpr std::string_view kGrantUnavailable = "agent_grant_unavailable";
inline constexpr std::string_view kRunUnconfirmed = "agent_run_unconfirmed";
inline constexpr std::string_view kCurrentGrant = "Current application grant (authoritative): ";

}  // namespace kovra::agent_core::agents
