#pragma once
// The run's task policy: the engine's policy port answered from the run's task grant. It says
// whether a call goes out at once, waits for the person's approval or is refused; which grant a
// child agent receives (never wider than its parent's); and which places a grant lets its holder
// change. It keeps no state of its own: it reads the grant it is given, the person's web-search
// switch and the run host's cache of the run's tool specs.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/ports.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/tools/tool_spec.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

namespace text {
inline constexpr std::string_view kTaskPermissionDenied = "Task permission denied";
inline constexpr std::string_view kScopeInvalid = "agent_scope_invalid";
}  // namespace text

// The run's tool specs by name, filled by the run host as it offers and finds tools; the first
// spec seen for a name stays.
struct ToolSpecCache {
  std::mutex lock;
  std::map<std::string, tools::ToolSpec, std::less<>> specs;

  std::optional<tools::ToolSpec> find(std::string_view name);
  void keep(const tools::ToolSpec& spec);
};

// The decision for a call of the runtime's files or process tool `spec` under `grant`: by the
// folder, the shell and the task's mode; any other family passes.
agent_core::ports::PolicyDecision decide_local(const tools::ToolSpec& spec, const protocol::Permissions& grant);

// The child's grant for a requested `scope`: the parent's, narrowed member by member; every
// refusal of the scope is an agent refusal "agent_scope_invalid".
Result<agent_types::Grant> narrow(const agent_types::Grant& parent, const json::Value& scope);

// The places the grant lets its holder change, sorted by bytes, without repeats.
Result<std::vector<std::string>> write_scope(const agent_types::Grant& grant);

class RuntimePolicy final : public agent_core::ports::PolicyProvider {
 public:
  RuntimePolicy(std::shared_ptr<services::RuntimeServices> services, std::shared_ptr<ToolSpecCache> specs)
      : services_(std::move(services)), specs_(std::move(specs)) {}

  std::uint64_t revision() const override { return 0; }
  agent_core::ports::Task<Result<void>> check_web_search() override;
  agent_core::ports::Task<Result<agent_core::ports::PolicyDecision>> authorize_invocation(
      agent_types::Grant grant, agent_types::Invocation invocation) override;
  agent_core::ports::Task<Result<agent_core::ports::PolicyDecision>> authorize(agent_types::ToolDefinition definition,
                                                                              agent_types::Grant grant) override;
  json::Value describe(const agent_types::Grant& grant) const override;
  agent_core::ports::Task<Result<agent_types::Grant>> narrow_grant(agent_types::Grant grant,
                                                                   json::Value scope) override;
  agent_core::ports::Task<Result<std::vector<std::string>>> write_scope(agent_types::Grant grant) override;

 private:
  std::shared_ptr<services::RuntimeServices> services_;
  std::shared_ptr<ToolSpecCache> specs_;
};

}  // namespace kovra::runtime::run_host
