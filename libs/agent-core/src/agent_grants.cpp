// The grant a child agent works under, derived from the grant of the agent that started it.

#include "kovra/agent_core/agent_runs.hpp"
#include "kovra/agent_core/agent_tools.hpp"
#include "kovra/agent_core/task_inputs.hpp"

namespace kovra::agent_core::agents {

ports::Task<Result<agent_types::Grant>> child_grant(ports::PolicyProvider& policy, agent_types::Grant caller,
                                                    std::optional<agent_types::Grant> other, json::Value scope) {
  agent_types::Grant base = std::move(caller);
  if (other) {
    if (other->principal != base.principal) {
      co_return engine::agent_refusal({std::string(kAgentGrantInvalid), std::string(kSamePrincipalText)});
    }
    // Another agent's own grant may be wider than the caller's: it only narrows the caller's.
    auto bounded = co_await policy.narrow_grant(std::move(base), std::move(other->scope));
    if (!bounded) co_return std::move(bounded).error();
    base = std::move(*bounded);
    if (scope.is_null()) co_return base;
  }
  co_return co_await policy.narrow_grant(std::move(base), std::move(scope));
}

}  // namespace kovra::agent_core::agents
