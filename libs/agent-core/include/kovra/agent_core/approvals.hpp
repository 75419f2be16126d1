#pragma once
// The wait for a person's approval of one tool call. The engine announces the pending approval as
// events and looks at the run's queued inputs for an approval naming the invocation and its exact
// fingerprint each time its journal tells of a new one (a journal that cannot tell is looked at
// every poll interval); an answer given for another version of the call does not match. A helper agent's
// approvals are reported to its parent's run as well. The wait holds no resource lock and no
// admission: the dispatch claims them only after the approval.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::engine {

// Only for a journal that cannot tell when inputs come.
inline constexpr async::Duration kApprovalPollInterval = std::chrono::milliseconds(50);
// Polls between two looks at the journal's stop request (once a second).
inline constexpr unsigned kPollsPerStopCheck = 20;

inline constexpr std::string_view kApprovalDeclined = "Approval declined";
inline constexpr std::string_view kApprovalWithdrawn = "Approval invalidated by changed task inputs";

// A refused approval: the refusal's result, and whether it was refused because queued inputs
// changed the task meanwhile (which invalidates the rest of the dispatch).
struct ApprovalRefusal {
  ToolResult result;
  bool inputs_changed = false;
};

// How an approval wait that did not fail ended: approved (nothing), or refused.
using ApprovalOutcome = std::optional<ApprovalRefusal>;

// Waits for the person's answer on `invocation`. The settings and grant are the dispatch's current
// ones: a queued model or grant input applied meanwhile withdraws the approval. Fails with "Run
// cancelled" on cancellation or a recorded stop request, with recovery::review_parked() for a run
// that parks its reviews, or with a port's failure.
async::Task<Result<ApprovalOutcome>> await_approval(const Agent& agent, const ports::RunRecord& run,
                                                    const agent_types::Invocation& invocation,
                                                    agent_types::settings::Settings& settings,
                                                    agent_types::Grant& grant,
                                                    async::CancellationToken cancellation,
                                                    std::shared_ptr<const async::Clock> clock);

// Reports an event of a helper agent to its parent's run, with `child_session`, `name` and
// `child_run` set in the payload; nothing for a run that is no helper.
async::Task<Result<void>> forward_to_parent(const Agent& agent, const ports::RunRecord& run, std::string kind,
                                            json::Object payload);

}  // namespace kovra::agent_core::engine
