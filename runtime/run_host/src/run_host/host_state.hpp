#pragma once
// What one run's host keeps: the runtime's services, its MCP and Studio services, the run it hosts, the back ends of
// its grants, its tool specs and the switches (and draft workspace) its last tool list saw. The host and each of its
// operations still running hold it, so an operation the engine gave up on still finds it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kovra/runtime/run_host/run_back_ends.hpp"
#include "kovra/runtime/run_host/run_capabilities.hpp"
#include "kovra/runtime/run_host/runtime_host.hpp"
#include "kovra/runtime/run_host/task_policy.hpp"
#include "kovra/runtime/store/connection_state.hpp"

namespace kovra::runtime::run_host {

struct HostState {
  using RunRecord = agent_core::ports::RunRecord;
  using Settings = agent_types::settings::Settings;

  HostState(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<mcp::McpService> mcp,
            std::shared_ptr<studios::StudioService> studios, std::string conversation_id, std::string run_id,
            RuntimeHost::PreparedStart start_prepared, RuntimeHost::ChildEnd end_child);

  // The run an operation is about: the engine's record when it names one (a host shared by the
  // runs of child agents), else the host's own.
  std::string run_of(const RunRecord& run) const { return run.id.empty() ? run_id : run.id; }
  std::string conversation_of(const RunRecord& run) const {
    return run.session_id.empty() ? conversation_id : run.session_id;
  }

  // The person's switches as the last tool list read them (all on before the first).
  store::Capabilities switches_seen() const;
  void see_switches(const store::Capabilities& switches);
  // Whether the grant's workspace was a Studio draft's project root when the last tool list read it.
  bool draft_seen() const;
  void see_draft(bool draft);
  capabilities::Inputs capability_inputs(const protocol::Permissions& grant, const Settings& settings,
                                         const store::Capabilities& switches) const;

  const std::shared_ptr<services::RuntimeServices> services;
  const std::shared_ptr<mcp::McpService> mcp;
  const std::shared_ptr<studios::StudioService> studios;
  const std::string conversation_id;
  const std::string run_id;
  const RuntimeHost::PreparedStart start_prepared;
  const RuntimeHost::ChildEnd end_child;
  const std::shared_ptr<RunBackEnds> back_ends;
  const std::shared_ptr<ToolSpecCache> tool_specs = std::make_shared<ToolSpecCache>();
  // The hosted run's maintenance flag once known: -1 unknown, else 0 or 1.
  std::atomic<int> maintenance{-1};

 private:
  mutable std::mutex switches_lock_;
  store::Capabilities switches_;
  bool draft_ = false;
};

using HostPtr = std::shared_ptr<HostState>;

// The capability entry of `target` under `grant`: the first entry seen for a target stays the
// run's for the host's life. A target no tool list of this host has offered yet is looked for in
// the run's whole list, whose Studio and draft tools come from the state database (the installs
// the grant's Studio servers name, the draft of its workspace): a call resumed before the run
// listed its tools again is still found. The switches are those the last list saw.
agent_core::ports::Task<Result<std::optional<tools::ToolSpec>>> find_capability(HostPtr host,
                                                                                 protocol::Permissions grant,
                                                                                 HostState::Settings settings,
                                                                                 std::string target);

}  // namespace kovra::runtime::run_host
