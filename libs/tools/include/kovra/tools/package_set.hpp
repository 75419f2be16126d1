#pragma once
// A package set: the built-in tool back ends lent to a run as one unit (the `ToolSpec`s, the grant
// they act under, the file workspace, the computer session, the step journal and the shared
// memory that keeps two runs from fighting over one surface). It is also the run's policy: every
// call of such a run is authorized here before it is dispatched.
//
// Browser tools go to the set's `BrowserCalls` (refused when the set has none), MCP tools to its
// `McpCalls`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/notify.hpp"
#include "kovra/tools/computer_session.hpp"
#include "kovra/tools/files_tool.hpp"
#include "kovra/tools/permissions.hpp"
#include "kovra/tools/process_tool.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_shell/processes.hpp"

namespace kovra::tools {

namespace text {
inline constexpr std::string_view kToolPackageClosed = "Tool package closed";
inline constexpr std::string_view kConfigureDriver = "Configure driver before sharing packages";
inline constexpr std::string_view kConfigureJournal = "Configure journal before sharing packages";
inline constexpr std::string_view kToolNotRegistered = "Tool not registered";
inline constexpr std::string_view kToolContractChanged = "Tool contract changed";
inline constexpr std::string_view kToolOutsideGrant = "Tool outside task grant";
inline constexpr std::string_view kUnsupportedTaskMode = "Unsupported task mode";
inline constexpr std::string_view kTaskPermissionDenied = "Task permission denied";
inline constexpr std::string_view kMcpCredentialsRequired = "MCP credential provider required";
}  // namespace text

inline constexpr std::uint64_t kPageBudget = 12000;

// The run that holds a shared surface.
struct SurfaceOwner {
  std::string session_id;
  std::string run_id;
  std::uint64_t grant_revision = 0;
  bool operator==(const SurfaceOwner&) const = default;
};

// Where the MCP catalogue asks for a server's credentials.
class McpCredentials {
 public:
  virtual ~McpCredentials() = default;
  virtual agent_core::ports::Task<Result<json::Value>> resolve(std::string server_id) = 0;
};

// No credential store: every server that needs credentials stays unconnected.
class NoMcpCredentials final : public McpCredentials {
 public:
  agent_core::ports::Task<Result<json::Value>> resolve(std::string server_id) override;
};

// Where the calls of the MCP family go: the owner of the MCP catalog carries them out. Kept behind
// this interface so that a call policy can stand in front of it.
class McpCalls {
 public:
  virtual ~McpCalls() = default;
  virtual agent_core::ports::Task<Result<agent_core::ToolResult>> call(std::shared_ptr<const ToolSpec> spec,
                                                                      agent_types::Invocation invocation,
                                                                      async::CancellationToken token) = 0;
};

// Where the browser family's calls go: the runtime's browser pane service, which owns the
// connection to the person's browser and the page each conversation last saw.
class BrowserCalls {
 public:
  virtual ~BrowserCalls() = default;
  virtual agent_core::ports::Task<Result<agent_core::ToolResult>> call(std::shared_ptr<const ToolSpec> spec,
                                                                      agent_types::Invocation invocation,
                                                                      async::CancellationToken token) = 0;
};

// One task-wide lock that a coroutine may hold across suspensions.
using AsyncLock = async::AsyncMutex;

class PackageSet final : public agent_core::ports::PolicyProvider, public std::enable_shared_from_this<PackageSet> {
 public:
  // What the set's owner builds it from: the grant after its effective narrowing and checks, the
  // catalogue's `ToolSpec`s for it, the workspace of the grant (none without one), the pool file work
  // runs on and, when the set is for the computer family, its own computer session.
  struct Parts {
    Permissions permissions;
    std::vector<ToolSpec> specs;
    std::shared_ptr<const tools_files::Workspace> workspace;
    async::Executor blocking;
    std::shared_ptr<ComputerSession> computer;
    std::shared_ptr<McpCredentials> mcp_credentials;
    std::shared_ptr<McpCalls> mcp_calls;
    std::shared_ptr<BrowserCalls> browser_calls;
    AfterCommand after_command;
    // The owned-process table the process family runs commands in (none: the family is
    // unavailable), and the grant's shell as the table reads it.
    std::shared_ptr<tools_shell::processes::Processes> processes;
    tools_shell::processes::ShellGrant shell;
  };

  static std::shared_ptr<PackageSet> make(Parts parts);

  // Configuration, only while the caller's reference is the only one and no tool was handed out.
  static Result<std::shared_ptr<PackageSet>> with_computer(std::shared_ptr<PackageSet> set,
                                                          std::shared_ptr<ComputerSession> computer);
  static Result<std::shared_ptr<PackageSet>> with_step_journal(
      std::shared_ptr<PackageSet> set, std::shared_ptr<agent_core::ports::StepJournal> journal);

  // One engine tool per `ToolSpec` of the set, in the set's order; each holds a reference to the set.
  std::vector<std::shared_ptr<agent_core::ports::Tool>> tools();
  // The engine tool named `name`; none when the set offers no tool of that name.
  std::shared_ptr<agent_core::ports::Tool> tool(std::string_view name);

  // Marks the set closed (every later call refuses), releases every run's surfaces and stops the
  // processes, and disconnects the computer session the set made for itself.
  agent_core::ports::Task<Result<void>> close();

  // Releases the surfaces `run_id` holds (every owner's with no run id) and stops its processes.
  agent_core::ports::Task<Result<void>> end_run_body(std::optional<std::string> run_id);

  // Policy of the run's grant.
  std::uint64_t revision() const override { return 0; }
  agent_core::ports::Task<Result<agent_core::ports::PolicyDecision>> authorize_invocation(
      agent_types::Grant grant, agent_types::Invocation invocation) override;
  // Without the call's arguments only a tool that needs none can pass the argument check.
  agent_core::ports::Task<Result<agent_core::ports::PolicyDecision>> authorize(agent_types::ToolDefinition definition,
                                                                              agent_types::Grant grant) override;
  agent_core::ports::Task<Result<agent_core::ports::PolicyDecision>> authorize(agent_types::ToolDefinition definition,
                                                                              json::Value arguments,
                                                                              agent_types::Grant grant);
  json::Value describe(const agent_types::Grant& grant) const override;

  bool closed() const { return closed_.load(); }
  const Permissions& permissions() const { return permissions_; }
  const std::vector<ToolSpec>& specs() const { return specs_; }
  bool isolated_browser() const { return false; }  // runs share the person's one browser
  bool own_computer() const { return own_computer_; }
  const std::shared_ptr<ComputerSession>& computer() const { return computer_; }
  const std::shared_ptr<agent_core::ports::StepJournal>& step_journal() const { return step_journal_; }
  const std::shared_ptr<const FilesPackage>& files() const { return files_; }
  const AfterCommand& after_command() const { return after_command_; }
  const std::shared_ptr<tools_shell::processes::Processes>& processes() const { return processes_; }
  const tools_shell::processes::ShellGrant& shell() const { return shell_; }
  const std::shared_ptr<McpCalls>& mcp_calls() const { return mcp_calls_; }
  const std::shared_ptr<BrowserCalls>& browser_calls() const { return browser_calls_; }
  std::optional<SurfaceOwner> surface_owner() const;

  // Claims the shared surfaces for `claimant`: a different previous owner's (or nobody's) surfaces
  // are released first. The returned hold keeps surface calls of this set one at a time.
  struct SurfaceHold {
    const AsyncLock* lock = nullptr;
    SurfaceHold() = default;
    explicit SurfaceHold(const AsyncLock* l) : lock(l) {}
    SurfaceHold(SurfaceHold&& o) noexcept : lock(std::exchange(o.lock, nullptr)) {}
    SurfaceHold& operator=(SurfaceHold&&) = delete;
    ~SurfaceHold() {
      if (lock != nullptr) lock->unlock();
    }
  };
  agent_core::ports::Task<SurfaceHold> claim_surface(SurfaceOwner claimant);

 private:
  explicit PackageSet(Parts parts);
  agent_core::ports::Task<void> release_surfaces(std::optional<std::string> previous_run);
  Result<Permissions> effective(const agent_types::Grant& grant) const;
  Result<agent_core::ports::PolicyDecision> decide(const agent_types::ToolDefinition& definition,
                                                   const json::Value& arguments, const agent_types::Grant& grant) const;
  bool configurable(const std::shared_ptr<PackageSet>& reference) const;

  const Permissions permissions_;
  const std::vector<ToolSpec> specs_;
  std::shared_ptr<const FilesPackage> files_;
  std::shared_ptr<ComputerSession> computer_;
  std::shared_ptr<agent_core::ports::StepJournal> step_journal_;
  std::shared_ptr<McpCredentials> mcp_credentials_;
  std::shared_ptr<McpCalls> mcp_calls_;
  std::shared_ptr<BrowserCalls> browser_calls_;
  AfterCommand after_command_;
  std::shared_ptr<tools_shell::processes::Processes> processes_;
  tools_shell::processes::ShellGrant shell_;
  bool own_computer_ = false;
  std::atomic<bool> handed_out_{false};
  std::atomic<bool> closed_{false};
  AsyncLock surface_lock_;          // held by a surface call for its whole duration
  mutable std::mutex owner_mutex_;  // guards the owner record itself
  std::optional<SurfaceOwner> owner_;
};

// Mode words of a task grant's scope.
std::optional<registry::Mode> mode_from_word(std::string_view word);

}  // namespace kovra::tools
