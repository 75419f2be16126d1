#pragma once
// Tool dispatch: one tool call of the model, from its recorded invocation to its result. Between
// the model's call and the tool's execution the dispatch settles, in a fixed order: that the run is
// still wanted, that no queued input changed the run's inputs, that the model may call tools, that
// a helper still holds the grant it inherits, which tool serves the call, that the arguments fit
// the tool's schema, the policy, the tool's preflight, the person's approval, the policy again, the
// host's checks and admission, the resource locks and the journal's start of the invocation. It
// then runs the tool under its deadline and attaches the recorded step receipts.
//
// Every "no" is either a refusal, a result with outcome `rejected` and data {executed: false, code,
// reason} that the model sees, or a failure (an error value) that ends the batch.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::engine {

inline constexpr std::array<std::string_view, 5> kAgentToolNames = {"agent_list", "agent_stop", "agent_spawn",
                                                                   "agent_notify", "agent_message"};
bool is_agent_tool(std::string_view id);

// What the dispatch needs beyond the agent: the time source of deadlines and waits, and the
// engine's own tools that other modules provide. An empty function stands for a module that offers
// nothing: no runtime tool ("Unknown runtime tool"), no tool search ("tool_not_registered"), no agent
// tool definitions.
struct DispatchServices {
  // Required: the monotonic time of deadlines, approval polls and start retries.
  std::shared_ptr<const async::Clock> clock;
  // The shared tool object of an agent tool, or null.
  std::function<async::Task<Result<std::shared_ptr<ports::Tool>>>(const Agent&, ports::RunRecord, Settings, Grant,
                                                                  std::string)>
      runtime_tool;
  // The tool search over the catalog's tools left to be loaded on demand (the catalog split for the
  // context window), or the split's failure.
  std::function<Result<std::shared_ptr<ports::Tool>>(std::vector<ToolDefinition>, std::optional<std::uint32_t>)>
      tool_search;
  // The definitions of the agent tools, and of "agent_notify" alone.
  std::function<std::vector<ToolDefinition>()> agent_definitions;
  std::function<std::optional<ToolDefinition>()> notify_definition;
};

// The refusal result: outcome rejected, data {executed: false, code, reason}.
ToolResult rejected_result(std::string_view code, std::string_view reason);

// The policy's decision on a call: the engine's own tools are allowed without asking, except
// "agent_spawn" with an `agent` member in its arguments.
async::Task<Result<ports::PolicyDecision>> policy_decision(const Agent& agent, const Grant& grant,
                                                           const agent_types::Invocation& invocation);

// The tools the run may use: the host's capabilities over the registered tools, the agent tools
// when the run may start agents, "agent_notify" for a conversation child.
async::Task<Result<std::vector<ToolDefinition>>> run_tool_catalog(const Agent& agent, const DispatchServices& services,
                                                                  const ports::RunRecord& run,
                                                                  const Settings& settings, const Grant& grant);

// The resource holds a call's worker ran under: the host's admission and the lock domains.
struct CallHolds {
  std::shared_ptr<void> admission;
  std::optional<resources::Held> domains;
};

// What a dispatch answers for a call it carried to a result.
struct Dispatched {
  ToolResult result;
  // The resource holds the call ran under, shared by the caller and the worker's task: the caller
  // keeps them until the result is recorded, so that no conflicting call of another run starts
  // before the journal holds this one's outcome; a worker given up on while it still runs keeps
  // them until it really ends, so nothing is let at a resource it may still be using.
  std::shared_ptr<const CallHolds> held;
  // The call was refused, unexecuted, because the task's inputs changed under it.
  bool inputs_changed = false;
};

// Carries one invocation to its result. `settings` and `grant` are the run's current ones and are
// replaced in place when a queued input is applied; everything is borrowed for the time of the
// call.
async::Task<Result<Dispatched>> dispatch_invocation(const Agent& agent, const DispatchServices& services,
                                                    const ports::RunRecord& run,
                                                    const agent_types::Invocation& invocation, Settings& settings,
                                                    Grant& grant, async::CancellationToken cancellation);

// Refusal codes and reasons.
inline constexpr std::string_view kTaskInputsChanged = "task_inputs_changed";
inline constexpr std::string_view kTaskInputsChangedReason = "Task inputs changed before dispatch";
inline constexpr std::string_view kInheritedGrantChangedReason =
    "The permissions this agent inherits changed before dispatch";
inline constexpr std::string_view kToolsUnsupported = "tools_unsupported";
inline constexpr std::string_view kToolsUnsupportedReason = "The selected model has no function tool capability";
inline constexpr std::string_view kToolNotRegistered = "tool_not_registered";
inline constexpr std::string_view kToolNotRegisteredReason = "Tool not registered";
inline constexpr std::string_view kToolDenied = "tool_denied";
inline constexpr std::string_view kUnknownRuntimeTool = "Unknown runtime tool";
inline constexpr std::string_view kResourceCleanupPending = "resource_cleanup_pending";
// Why a call waits (`tool.waiting`): its domains are busy, or a clean-up is releasing a hold it met.
inline constexpr std::string_view kResourceBusy = "resource_busy";
// Tries of a journal start refused while an end-of-run cleanup holds resources: the first and three
// more, each after the end claims held at the refusal were released.
inline constexpr unsigned kStartRetries = 3;

}  // namespace kovra::agent_core::engine
