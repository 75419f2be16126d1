#pragma once
// The runtime's side of the engine's run-host port for one run: the run's live grant and tools,
// the admission of tool calls to the device's shared resources, the limits and settings of child
// agents, the reaction to a grant or model change in the middle of the run, progress notices,
// and the start of a prepared run. Back ends this build does not host (browser, computer, MCP,
// shell processes, Studios) answer as absent.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/runtime/services/device_resources.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::mcp {
struct McpService;
}
namespace kovra::runtime::studios {
struct StudioService;
}

namespace kovra::runtime::run_host {

namespace text {
inline constexpr std::string_view kWaitingForDevice = services::text::kCancelledWaitingForDevice;
inline constexpr std::string_view kHandoverMessage =
    "User selected a model handover. Continue using recorded results; never replay completed actions. Observe "
    "before further input.";
inline constexpr std::string_view kCatalogueUnavailable = "The model catalogue of this provider is not available.";
}  // namespace text

// The limits of child agents from the stored texts of `agents.max_depth` and
// `agents.max_children`: white space trimmed, unsigned decimal with an optional "+", 0 read as 1,
// capped at 4 and 100; missing or unreadable texts give 1 and 20.
agent_core::ports::AgentLimits agent_limits_from(const std::optional<std::string>& max_depth,
                                                 const std::optional<std::string>& max_children);

// A child agent's requested model text read against the providers the person can use: "p:model"
// names provider p when p is listed and is not the parent's own provider; otherwise the whole text
// is a model of the parent's provider. Answers {provider, model}.
// The models a child agent may use, from the catalogue items of the person's providers: each item's
// `id`, named "provider:id" when another provider than the run's lists it (as a requested model is
// read), with the efforts the item lists under `efforts` or `reasoning_efforts`.
std::vector<agent_core::ports::ModelChoice> model_choices(const json::Array& catalogue, std::string_view run_provider);

std::pair<std::string, std::string> requested_model(const std::vector<std::string>& providers,
                                                    std::string_view parent_provider, std::string_view requested);

// Whether a grant change reaches the run's processes: shell, folders or network differ, or the
// new grant is read-only.
bool grant_touches_processes(const protocol::Permissions& previous, const protocol::Permissions& next);

// The title of the activity shown while the model recovers from `code`.
std::string_view recovery_title(std::string_view locale, std::string_view code);

struct HostState;

// Each port operation forwards copies of what it uses, the host's shared state among them, to a
// coroutine of its own: the engine may drop the host while an operation it started still runs.
class RuntimeHost final : public agent_core::ports::RunHost {
 public:
  // What the engine's `start_run` asks for: a run of `session_id` started, in a task of its own, from
  // what the conversation prepared (the reports of its helpers). Given by the session layer, which
  // owns run starts.
  using PreparedStart = std::function<void(std::shared_ptr<services::RuntimeServices> services,
                                           std::string session_id, const async::Executor& executor)>;

  // What the engine's `run_ended` asks for: the end of a child agent's run settled as every run's
  // end is, by the driver's settlement (`run.finished` stored and written), and the run out of the
  // registry. Given by the session layer, which owns run drivers; without it the run only leaves
  // the registry.
  using ChildEnd = std::function<agent_core::ports::Task<void>(
      std::shared_ptr<services::RuntimeServices> services, agent_core::ports::RunRecord run, Result<void> outcome)>;

  // `mcp` serves the run's MCP tools, `studios` its Studio and draft tools.
  RuntimeHost(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<mcp::McpService> mcp,
              std::shared_ptr<studios::StudioService> studios, std::string conversation_id, std::string run_id,
              PreparedStart start_prepared, ChildEnd end_child = {});

  // The back ends of the run's grants.
  const std::shared_ptr<RunBackEnds>& back_ends() const;
  // The run's tool specs by name, which the run's task policy shares.
  const std::shared_ptr<ToolSpecCache>& tool_specs() const;
  // The hosted run's maintenance flag as its configuration was read when the run was prepared; the
  // configuration never changes after the start, so the run's turns need not read it again.
  void know_maintenance(bool maintenance);

  using RunRecord = agent_core::ports::RunRecord;
  using Grant = agent_types::Grant;
  using Settings = agent_types::settings::Settings;
  template <class T>
  using Task = agent_core::ports::Task<T>;

  // Refused once the run is cancelled or its skill access was revoked.
  Task<Result<void>> check_skill_access(RunRecord run, Grant grant, async::CancellationToken cancellation) override;
  Task<Result<json::Value>> recovery_context(RunRecord run, Settings settings, Grant grant) override;
  Task<Result<void>> grant_changed(RunRecord run, Grant previous, Grant next) override;
  Task<Result<void>> hand_over_model(RunRecord run, Settings previous, Settings next) override;
  Task<Result<void>> recovery_notice(RunRecord run, agent_core::ports::RecoveryNotice notice) override;
  // Records the question as a pending approval the person answers by its id.
  Task<Result<void>> prepare_approval(RunRecord run, agent_types::Invocation invocation,
                                      async::CancellationToken cancellation) override;
  Task<Result<std::shared_ptr<void>>> admit_resources(RunRecord run, agent_types::Invocation invocation,
                                                      async::CancellationToken cancellation) override;
  Task<Result<std::vector<agent_types::ToolDefinition>>> capabilities(
      RunRecord run, Settings settings, Grant grant, std::vector<agent_types::ToolDefinition> requested) override;
  Task<Result<bool>> maintenance(RunRecord run) override;
  Task<Result<std::shared_ptr<agent_core::ports::Tool>>> find_tool(RunRecord run, Settings settings, Grant grant,
                                                                  std::string identity) override;
  Task<Result<std::optional<agent_core::ports::AgentLimits>>> agent_limits(RunRecord run, Grant grant) override;
  Task<Result<json::Array>> provider_models(std::string provider) override;
  Task<Result<std::vector<agent_core::ports::ModelChoice>>> provider_models(RunRecord run, Settings settings,
                                                                           Grant grant) override;
  Task<Result<Settings>> settings(std::optional<std::string> model, Settings base,
                                  std::optional<agent_types::settings::ReasoningEffort> effort) override;
  Task<Result<Settings>> settings(RunRecord run, Settings base, std::optional<std::string> model,
                                  std::optional<agent_types::settings::ReasoningEffort> effort) override;
  Task<Result<void>> start_run(std::string session_id) override;
  // A child agent's run is in the run registry while it executes, as the person's own runs are, so
  // its questions, inputs and stops reach it; once it stopped executing its end is settled and it
  // leaves the registry.
  Task<Result<std::optional<agent_core::engine::RunControl>>> run_started(
      RunRecord run, agent_core::engine::RunControl control) override;
  Task<void> run_ended(RunRecord run, Result<void> outcome) override;

 private:
  std::shared_ptr<HostState> state_;
};

}  // namespace kovra::runtime::run_host
