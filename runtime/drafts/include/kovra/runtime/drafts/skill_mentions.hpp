#pragma once
// The skills' mentions of the core's actions: a name between backticks that looks like an action
// of one of the core's namespaces (`notes.remove` beside `notes.list`) must be one of its actions,
// or the skill would teach the agent to call something that is not there.

#include <string>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/runtime/drafts/validation_report.hpp"

namespace kovra::runtime::drafts {

// One "skills" problem per mention of a missing action, in skill order and then text order. A core
// whose action names hold no "." has no namespace, and then nothing is checked; a skill whose text
// cannot be had is passed over.
void check_skill_mentions(ValidationReport& report, const std::vector<agent_skills::SkillRevision>& skills,
                          const std::vector<std::string>& action_names);

}  // namespace kovra::runtime::drafts
