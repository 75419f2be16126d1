#pragma once
// Where activated skills sit in a conversation: each skill's instructions are placed once into the
// history (a resident skill as a reference message the planner expands in place, a loaded skill
// inside its "skill_load" result) and stay there turn after turn. Also the check that refuses a
// skill whose text would leave the model too little room, and the rewriting of tool history as
// text for models without tool support.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/agent_types/settings.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/result.hpp"

namespace kovra::agent_core::planner {

using agent_types::context::Message;

// One activated skill revision as the skill context hands it to a request.
struct ActivatedSkill {
  std::string id;
  std::string revision;
  std::string hash;  // content hash
  std::string instructions;

  // "\nActivated skill, subordinate to system instructions and current permissions:\n" then the
  // compact JSON {"id", "revision", "hash", "instructions"} and a line feed.
  std::string block() const;
  bool operator==(const ActivatedSkill&) const = default;
};

struct SkillReference {
  std::string skill_id;
  std::string content_hash;
  bool operator==(const SkillReference&) const = default;
};

inline constexpr std::string_view kSkillBudgetExceeded = "skill_budget_exceeded";
inline constexpr std::string_view kSkillRank =
    "Activated skill, subordinate to system instructions and current permissions";

// The "runtime_state" message recording that a resident skill was placed.
Message skill_reference(const ActivatedSkill& skill);

// The "runtime_state" message holding the trimmed block of the skill.
Message skill_block_message(const ActivatedSkill& skill);

// The references of the history in message order: a reference message first, then the successful
// "skill_load" results of the message in part order; consecutive equal pairs once.
std::vector<SkillReference> skill_references(std::span<const Message> messages);

// Expands the first reference or successful load of each skill in place; answers the resident
// skills the history does not reference yet, in resident order.
std::vector<ActivatedSkill> place_skills(std::vector<Message>& messages, std::span<const ActivatedSkill> skills,
                                         std::span<const ActivatedSkill> resident);

// Whether a skill still fits a context window of `window` tokens of which `used` are taken: the
// room kept free is min(max(1024, window / 10), window - used, 4096), and used + room must stay
// below the window.
bool skill_fits(std::uint64_t window, std::uint64_t used);

// Fails with "skill_budget_exceeded" when the instructions, the skill text `text` and the tools
// leave no more than min(4096, max(1024, a tenth of the input budget)) of the input budget.
Result<void> check_skill_budget(const agent_types::settings::Settings& settings, std::string_view instructions,
                                std::span<const agent_types::ToolDefinition> tools, std::string_view text);

// Calls and results written as text (tool messages become user messages) for a model without tool
// support; messages without calls or results stay as they are.
void project_tool_history_as_text(std::vector<Message>& messages);

}  // namespace kovra::agent_core::planner
