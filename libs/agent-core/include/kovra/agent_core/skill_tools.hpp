#pragma once
// The engine's side of the four skill tools (skill_list, skill_load, skill_read, skill_unload):
// a tool object that hands the call to the journal's skill operation with what the run admitted,
// and the translation of a failed operation into a result for the model.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_core/engine.hpp"
#include "kovra/agent_core/ports.hpp"
#include "kovra/agent_core/ports_journal.hpp"

namespace kovra::agent_core::skill_tools {

inline constexpr std::string_view kCancelled = "skill_cancelled";
inline constexpr std::string_view kNotPrepared = "skill_request_not_prepared";
inline constexpr std::string_view kOperationRejected = "skill_operation_rejected";
inline constexpr std::string_view kOperationRejectedReason = "Check the selected skill and its resources.";

// What a run admitted of its skills, looked up by run id when a call starts: the skill budget
// check the run's operations use, or nothing before the run was admitted.
using Admitted = std::function<std::optional<ports::SkillBudgetCheck>(const std::string& run_id)>;

// The budget check an agent's admission record carries.
using BudgetOf = std::function<ports::SkillBudgetCheck(const engine::SkillAdmission&)>;

// The lookup in an agent's table of skill admissions.
Admitted admitted_in(std::shared_ptr<engine::SkillAdmissions> admissions, BudgetOf budget_of);

class SkillTool final : public ports::Tool {
 public:
  SkillTool(agent_types::ToolDefinition definition, std::shared_ptr<ports::ContextStore> journal, Admitted admitted);

  agent_types::ToolDefinition definition() const override { return definition_; }
  // Fails with "skill_cancelled" when the token is already cancelled and with
  // "skill_request_not_prepared" when the run has no admission; nothing reaches the store then.
  ports::Task<Result<ToolResult>> execute(agent_types::Invocation invocation, ports::ExecuteContext context) override;

 private:
  agent_types::ToolDefinition definition_;
  std::shared_ptr<ports::ContextStore> journal_;
  Admitted admitted_;
};

// The result for a failed skill operation; a journal that could not be used is no result and is
// answered unchanged.
Result<ToolResult> failure(const Error& error);

// The skill tools of an agent, one per definition, in their order.
std::vector<std::shared_ptr<ports::Tool>> tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                const std::shared_ptr<ports::ContextStore>& journal,
                                                const Admitted& admitted);

// What an agent registers for the skill tools (engine::BuiltinTools::skills).
std::function<std::vector<std::shared_ptr<ports::Tool>>(const std::shared_ptr<ports::JournalStore>&,
                                                        const std::shared_ptr<engine::SkillAdmissions>&)>
builtin(std::vector<agent_types::ToolDefinition> definitions, BudgetOf budget_of);

}  // namespace kovra::agent_core::skill_tools
