// Skill tool calls: the run's admission is looked up under the table's lock, the lock is let go,
// and the journal's skill operation carries the call out.

#include "kovra/agent_core/skill_tools.hpp"

#include "kovra/agent_core/invocation.hpp"
#include "kovra/agent_skills/records.hpp"

namespace kovra::agent_core::skill_tools {
namespace {

// Wraps the journal's answer and attaches evidence that labels it as skill context which grants no
// authority.
ToolResult succeeded(json::Value value) {
  json::Object evidence;
  evidence["kind"] = "skill_context";
  evidence["grants_authority"] = false;
  ToolResult result;
  result.outcome = Outcome::succeeded;
  result.data = std::move(value);
  result.evidence = std::move(evidence);
  return result;
}

// Owns everything it uses: the call may outlive the tool object's caller.
ports::Task<Result<ToolResult>> run_operation(std::shared_ptr<ports::ContextStore> journal, std::string run_id,
                                              std::string request_id, std::string name, json::Value arguments,
                                              ports::SkillBudgetCheck budget) {
  auto answer = co_await journal->run_skill_tool(std::move(run_id), std::move(request_id), std::move(name),
                                                 std::move(arguments), std::move(budget));
  // failure() decides what the caller sees: most errors become a rejected result, while an
  // unavailable journal stays an error.
  if (!answer) co_return failure(answer.error());
  co_return succeeded(std::move(*answer));
}

// Lets execute, which is not a coroutine itself, return an early error as a task.
ports::Task<Result<ToolResult>> refused(Error error) { co_return error; }

}  // namespace

// The returned function has two different empty answers: nullopt means the run has no admission,
// while an optional holding an empty check means the run is admitted but no budget function was
// given. Callers must test the optional, not the check inside it.
Admitted admitted_in(std::shared_ptr<engine::SkillAdmissions> admissions, BudgetOf budget_of) {
  return [admissions = std::move(admissions),
          budget_of = std::move(budget_of)](const std::string& run_id) -> std::optional<ports::SkillBudgetCheck> {
    // The table's lock is held only for the lookup, never while the operation runs.
    auto admission = admissions->get(run_id);
    if (!admission) return std::nullopt;
    return budget_of ? budget_of(*admission) : ports::SkillBudgetCheck();
  };
}

SkillTool::SkillTool(agent_types::ToolDefinition definition, std::shared_ptr<ports::ContextStore> journal,
                     Admitted admitted)
    : definition_(std::move(definition)), journal_(std::move(journal)), admitted_(std::move(admitted)) {}

// The cancellation and admission checks run during the call itself, before any task for the
// operation is made. Cancellation is not looked at again here once the operation has been handed
// to the journal.
ports::Task<Result<ToolResult>> SkillTool::execute(agent_types::Invocation invocation, ports::ExecuteContext context) {
  if (context.cancellation.is_cancelled()) return refused(Error::coded(kCancelled));
  // The run id is read here and moved away below, so the lookup has to come first. A tool built
  // without an admission function refuses every call as not prepared.
  auto budget = admitted_ ? admitted_(invocation.run_id) : std::nullopt;
  if (!budget) return refused(Error::coded(kNotPrepared));
  // The journal pointer and the definition's id are copied and the rest is moved, so the coroutine
  // does not refer back to this tool or the invocation.
  return run_operation(journal_, std::move(invocation.run_id), std::move(invocation.id), definition_.id,
                       std::move(invocation.arguments), std::move(*budget));
}

// Sorts errors from most to least specific. An unavailable journal is passed on as an error
// because the call cannot be reported as rejected; a skill error becomes a rejected result with
// its own code and message; a known rejection supplies its own result. Anything else gets a fixed
// code and reason, so the text of an unexpected error does not reach the result.
Result<ToolResult> failure(const Error& error) {
  if (invocation::JournalUnavailable::is(error)) return error;
  if (auto skill = agent_skills::SkillError::of(error)) {
    json::Object data;
    data["status"] = "rejected";
    data["executed"] = false;
    data["code"] = skill->code;
    data["reason"] = skill->message;
    ToolResult result;
    result.outcome = Outcome::rejected;
    result.data = std::move(data);
    return result;
  }
  if (auto rejected = invocation::RejectedBeforeDispatch::from(error)) return rejected->result();
  return invocation::RejectedBeforeDispatch{std::string(kOperationRejected), std::string(kOperationRejectedReason),
                                            nullptr}
      .result();
}

// Makes one tool per definition, in the given order; all of them share the journal.
std::vector<std::shared_ptr<ports::Tool>> tools(const std::vector<agent_types::ToolDefinition>& definitions,
                                                const std::shared_ptr<ports::ContextStore>& journal,
                                                const Admitted& admitted) {
  std::vector<std::shared_ptr<ports::Tool>> out;
  for (const auto& d : definitions) out.push_back(std::make_shared<SkillTool>(d, journal, admitted));
  return out;
}

// Binds the definitions and budget function now and takes the journal and admissions later. The
// inner function copies what it captured instead of moving it, so it can be called for several
// journals.
std::function<std::vector<std::shared_ptr<ports::Tool>>(const std::shared_ptr<ports::JournalStore>&,
                                                        const std::shared_ptr<engine::SkillAdmissions>&)>
builtin(std::vector<agent_types::ToolDefinition> definitions, BudgetOf budget_of) {
  return [definitions = std::move(definitions), budget_of = std::move(budget_of)](
             const std::shared_ptr<ports::JournalStore>& journal,
             const std::shared_ptr<engine::SkillAdmissions>& admissions) {
    return tools(definitions, journal, admitted_in(admissions, budget_of));
  };
}

}  // namespace kovra::agent_core::skill_tools
