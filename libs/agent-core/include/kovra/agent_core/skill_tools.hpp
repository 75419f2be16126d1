#pragma once
// The engine's side of the four skill tools (skill_list, skill_load, skill_read, skill_unload):
// a tool object that hands the call to the journal's skill operation with what the run admitted,
// and the translation of a failed operation into a result for the model.

#include <functional>
#include <memory>
#include <vector>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"

namespace kovra::agent_core::skill_tools {

inline constexpr std::string_view kCancelled = "skill_cancelled";
inline constexpr std::string_view kNotPrepared = "skill_request_not_prepared";
inline constexpr std::string_view kOperationRejected = "skill_operation_rejected";
inline constexpr std::string_view kOperationRejectedReason = "Check the selected skill and its resources.";

// The skill budget check a run's admission carries.
using BudgetOf = std::function<ports::SkillBudgetCheck(const engine::SkillAdmission&)>;

class SkillTool final : public ports::Tool {
 public:
  SkillTool(agent_types::ToolDefinition definition, std::shared_ptr<ports::ContextStore> journal,
            std::shared_ptr<engine::SkillAdmissions> admissions, BudgetOf budget_of);

  agent_types::ToolDefinition definition() const override { return definition_; }
  // Fails with "skill_cancelled" when the token is already cancelled and with
  // "skill_request_not_prepared" when the run has no admission; nothing reaches the store then.
  ports::Task<Result<ToolResult>> execute(agent_types::Invocation invocation, ports::ExecuteContext context) override;

 private:
  agent_types::ToolDefinition definition_;
  std::shared_ptr<ports::ContextStore> journal_;
  std::shared_ptr<engine::SkillAdmissions> admissions_;
  BudgetOf budget_of_;
};

// The result for a failed skill operation; a journal that could not be used is no result and is
// answered unchanged.
Result<ToolResult> failure(const Error& error);

// The skill tools of an agent, one per definition, in their order.
std::vector<std::shared_ptr<ports::Tool>> tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                const std::shared_ptr<ports::ContextStore>& journal,
                                                const std::shared_ptr<engine::SkillAdmissions>& admissions,
                                                const BudgetOf& budget_of);

}  // namespace kovra::agent_core::skill_tools
