#pragma once
// The Studio-authoring skill compiled into the runtime. It requires the capability "studio_draft",
// so only runs working in a Studio draft's project are offered it.

#include <string_view>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::skills {

inline constexpr std::string_view kBuiltinSource = "builtin";
inline constexpr std::string_view kCreateStudioKey = "create-studio";
inline constexpr std::string_view kCreateStudioVersion = "0.5.0-beta.13";

// The revision builtin:create-studio at version 0.5.0-beta.13, with SKILL.md and connections.md.
Result<agent_skills::SkillRevision> create_studio_skill();

}  // namespace kovra::runtime::skills
