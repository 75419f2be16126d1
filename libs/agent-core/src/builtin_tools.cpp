// The engine's own tools of a real agent.

#include "kovra/agent_core/builtin_tools.hpp"

#include <cstdlib>

#include "kovra/agent_core/budget.hpp"
#include "kovra/agent_core/history_tools.hpp"
#include "kovra/agent_core/skill_tools.hpp"
#include "kovra/agent_core/turn_request.hpp"
#include "kovra/agent_skills/skill_tool_operations.hpp"

namespace kovra::agent_core::engine {
namespace {

// The skills library's definitions are data compiled into the program; one that does not read is
// a defect of the build, never of input.
std::vector<agent_types::ToolDefinition> skill_definitions() {
  std::vector<agent_types::ToolDefinition> out;
  for (const auto& value : agent_skills::definitions()) {
    auto definition = agent_types::ToolDefinition::from_value(value);
    if (!definition) std::abort();
    out.push_back(std::move(*definition));
  }
  return out;
}

}  // namespace

BuiltinTools builtin_tools() {
  BuiltinTools builtins;
  builtins.history = history_tools::builtin(budget::summary_source);
  builtins.skills = skill_tools::builtin(skill_definitions(),
                                         [](const SkillAdmission& admission) { return admission.budget; });
  return builtins;
}

}  // namespace kovra::agent_core::engine
