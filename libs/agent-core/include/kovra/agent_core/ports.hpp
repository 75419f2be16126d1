#pragma once
// The engine reaches everything outside itself through these interfaces: the tools the model may
// call, the model, the policy of the run's grant and the process hosting the run (the journal's
// interfaces are in ports_journal.hpp). The runtime implements them; the engine holds each as a
// shared pointer and may call it from several tasks at once, so implementations must be safe for
// that. An operation that an implementation does not override keeps its default body, and the
// defaults are part of the contract.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports_model.hpp"
#include "kovra/agent_core/ports_records.hpp"
#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/run_input.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/call_clock.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/supervise.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::engine {
struct RunControl;
}

namespace kovra::agent_core::ports {

using agent_types::Grant;
using agent_types::Invocation;
using agent_types::ToolDefinition;
using agent_types::settings::Settings;

// What a tool's execution gets besides the invocation. The clock is passed explicitly rather than
// found in a task-local slot, which would not survive a coroutine moving between threads.
struct ExecuteContext {
  async::CancellationToken cancellation;    // cancelled when the call must stop
  std::shared_ptr<async::CallClock> clock;  // the call's clock (pause it while waiting for the
                                            // person); null outside a supervised call
  async::OutputGate gate;                   // every outside write of the call passes it; closed once
                                            // the engine abandoned the call's worker
};

// One tool the model may call.
class Tool {
 public:
  virtual ~Tool() = default;

  virtual ToolDefinition definition() const = 0;

  // Carries out one call. A worker should stop soon after its token is cancelled.
  virtual Task<Result<ToolResult>> execute(Invocation invocation, ExecuteContext context) = 0;

  // Nothing, or a result that stops the call before it runs. Default: no objection.
  virtual Task<Result<std::optional<ToolResult>>> preflight(Invocation invocation);

  // Releases what the tool holds for the run. Default: success, doing nothing.
  virtual Task<Result<void>> end_run(std::string run_id);

  // Whether `end_run` may have anything to release for the run. False promises it has nothing:
  // the run's end then neither holds the tool's cleanup nor calls it. Default: true.
  virtual Task<bool> has_run_cleanup(std::string run_id);

  // True when what the tool leaves behind at the end of a run are processes it started.
  virtual bool owns_processes() const { return false; }

  // The result to record for a call whose outcome was lost in an interruption. Default: outcome
  // uncertain with {"reason":"Reconciliation unavailable; do not replay"}.
  virtual Task<Result<ToolResult>> reconcile(Invocation invocation);
};

// What the run's grant allows.
class PolicyProvider {
 public:
  virtual ~PolicyProvider() = default;

  // Identifies the policy's state.
  virtual std::uint64_t revision() const = 0;

  // Success when provider-hosted web search is allowed; else a refusal whose code is the refusal
  // code. Default: "web_search_not_granted".
  virtual Task<Result<void>> check_web_search();

  // As check_web_search for image generation. Default: "image_generation_not_granted".
  virtual Task<Result<void>> check_image_generation();

  // Default: what authorize() answers for the invocation's definition.
  virtual Task<Result<PolicyDecision>> authorize_invocation(Grant grant, Invocation invocation);

  virtual Task<Result<PolicyDecision>> authorize(ToolDefinition definition, Grant grant) = 0;

  // The grant without the scope members this policy enforces itself ({"revision","principal",
  // "scope"}), which the model is shown.
  virtual json::Value describe(const Grant& grant) const = 0;

  // Nothing, or the task's scopes, sorted and without duplicates. Default: nothing.
  virtual Task<Result<std::optional<std::vector<std::string>>>> resource_scopes();

  // The grant of a child agent asking for `scope`. Default: "delegation_not_supported".
  virtual Task<Result<Grant>> narrow_grant(Grant grant, json::Value scope);
  // The places the grant's holder may write to, sorted, without duplicates. Default: none.
  virtual Task<Result<std::vector<std::string>>> write_scope(Grant grant);
};

// The process that hosts a run. Every operation has a default.
class RunHost {
 public:
  virtual ~RunHost() = default;

  virtual Task<Result<void>> check_skill_access(RunRecord run, Grant grant, async::CancellationToken cancellation);
  // Live open work to show the model when recovering; null for nothing.
  virtual Task<Result<json::Value>> recovery_context(RunRecord run, Settings settings, Grant grant);
  virtual Task<Result<void>> grant_changed(RunRecord run, Grant previous, Grant next);
  virtual Task<Result<void>> hand_over_model(RunRecord run, Settings previous, Settings next);
  virtual Task<Result<void>> recovery_notice(RunRecord run, RecoveryNotice notice);
  virtual Task<Result<void>> prepare_approval(RunRecord run, Invocation invocation,
                                              async::CancellationToken cancellation);
  // An admission the caller holds until its dispatch ends; null when admitted without a guard.
  virtual Task<Result<std::shared_ptr<void>>> admit_resources(RunRecord run, Invocation invocation,
                                                              async::CancellationToken cancellation);
  virtual Task<Result<std::vector<ToolDefinition>>> capabilities(RunRecord run, Settings settings, Grant grant,
                                                                 std::vector<ToolDefinition> requested);
  virtual Task<Result<bool>> maintenance(RunRecord run);
  // The tool that carries out `identity` for the run, or null.
  virtual Task<Result<std::shared_ptr<Tool>>> find_tool(RunRecord run, Settings settings, Grant grant,
                                                        std::string identity);
  virtual Task<Result<std::optional<AgentLimits>>> agent_limits(RunRecord run, Grant grant);
  // A provider's model list and hosted-tool capabilities.
  virtual Task<Result<json::Array>> provider_models(std::string provider);
  // The models and efforts a child agent of this caller may use. Default: none.
  virtual Task<Result<std::vector<ModelChoice>>> provider_models(RunRecord run, Settings settings, Grant grant);
  // The other agents of the application this conversation may give work to. Default: none.
  virtual Task<Result<std::vector<OtherAgent>>> agent_catalog(RunRecord run, Grant grant);
  // The settings a child agent runs with. Default: the base settings, with the reasoning effort
  // replaced when one is given; a requested model other than the base's is refused with
  // "agent_model_unavailable".
  virtual Task<Result<Settings>> settings(std::optional<std::string> model, Settings base,
                                          std::optional<agent_types::settings::ReasoningEffort> effort);
  virtual Task<Result<json::Array>> other_agents(RunRecord run);
  virtual Task<Result<std::optional<Grant>>> agent_grant(RunRecord parent_run, json::Value grant, std::string name);
  // Another agent of the application this conversation may give work to, by id. Default: none.
  virtual Task<Result<std::optional<ApplicationAgent>>> application_agent(RunRecord run, Grant grant,
                                                                          std::string agent);
  // The settings of a child agent of the caller. Default: the run-less form above.
  virtual Task<Result<Settings>> settings(RunRecord run, Settings base, std::optional<std::string> model,
                                          std::optional<agent_types::settings::ReasoningEffort> effort);
  virtual Task<Result<void>> start_run(std::string session_id);
  virtual Task<Result<RunRecord>> run_started(RunRecord run);
  // The host's bookkeeping for a run the engine is about to execute: the prepared run's control,
  // or none when the run is not to be executed. Default: the control as given.
  virtual Task<Result<std::optional<engine::RunControl>>> run_started(RunRecord run, engine::RunControl control);
  // A child's run has stopped executing (or ended before it could execute) and its end is
  // recorded; `outcome` is what its execution answered. The host settles the run's end as it
  // settles any run's and lets go of what it keeps for it. Default: nothing.
  virtual Task<void> run_ended(RunRecord run, Result<void> outcome);
};

// Codes and sentences of the defaults.
inline constexpr std::string_view kReconciliationUnavailable = "Reconciliation unavailable; do not replay";
inline constexpr std::string_view kWebSearchNotGranted = "web_search_not_granted";
inline constexpr std::string_view kImageGenerationNotGranted = "image_generation_not_granted";
inline constexpr std::string_view kDelegationNotSupported = "delegation_not_supported";
inline constexpr std::string_view kDelegationNotSupportedText = "This application does not let agents start agents.";
inline constexpr std::string_view kAgentModelUnavailable = "agent_model_unavailable";

}  // namespace kovra::agent_core::ports
