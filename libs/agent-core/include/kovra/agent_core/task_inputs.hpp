#pragma once
// Inputs queued for a running run (a steering message, a new model, a new grant) are looked at
// between the model's answer and each tool call: a call the model made under the old inputs is not
// carried out. A helper agent also follows the grant of its parent before each call.
//
// The settings and grant passed by reference are the run's current ones, held by the session and
// replaced in place when a queued input is applied; they are borrowed for the time of the call.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::engine {

inline constexpr std::string_view kInvalidGrantTransition = "Invalid grant revision/principal";
inline constexpr std::string_view kAgentGrantInvalid = "agent_grant_invalid";
inline constexpr std::string_view kAgentNotAvailable = "agent_not_available";
inline constexpr std::string_view kAgentNotAvailableReason = "The parent may no longer give work to that agent.";

// An agent refusal as a typed failure ("AgentRefusal"): code and reason kept, message "code: reason".
inline constexpr std::string_view kAgentRefusal = "AgentRefusal";
Error agent_refusal(const agent_types::agents::AgentRefusal& refusal);
Error agent_refusal(std::string_view code, std::string_view reason);
std::optional<agent_types::agents::AgentRefusal> as_agent_refusal(const Error& error);

// Takes the run's steer inputs, then applies its model and grant inputs. True when anything was
// taken. Only the kinds `pending` names are taken; without it the journal is asked first.
async::Task<Result<bool>> check_task_inputs(const Agent& agent, const ports::RunRecord& run,
                                            agent_types::settings::Settings& settings, agent_types::Grant& grant,
                                            std::optional<ports::PendingInputs> pending = std::nullopt);

// Applies the queued model inputs, then the grant inputs, in queue order. True when any was taken.
// A failure leaves the inputs before it applied; the rest are out of the queue and not applied.
// Only the kinds `pending` names are taken; without it the journal is asked first.
async::Task<Result<bool>> apply_task_inputs(const Agent& agent, const ports::RunRecord& run,
                                            agent_types::settings::Settings& settings, agent_types::Grant& grant,
                                            std::optional<ports::PendingInputs> pending = std::nullopt);

enum class InheritedGrant {
  unchanged,  // go on
  changed,    // the inherited scope was queued and applied: the call is to be refused
};

// The inherited-grant check of a helper agent before a call.
async::Task<Result<InheritedGrant>> check_inherited_grant(const Agent& agent, const ports::RunRecord& run,
                                                          const agent_types::Invocation& invocation,
                                                          agent_types::settings::Settings& settings,
                                                          agent_types::Grant& grant);

}  // namespace kovra::agent_core::engine
