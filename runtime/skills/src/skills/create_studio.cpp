// The built-in create-studio skill, built from its embedded texts like any other package.

#include "kovra/runtime/skills/create_studio.hpp"

#include "kovra/embedded/kovra_runtime_skills.hpp"

namespace kovra::runtime::skills {

Result<agent_skills::SkillRevision> create_studio_skill() {
  agent_skills::PackageFiles files{
      {"SKILL.md", std::string(embedded::kovra_runtime_skills::create_studio_skill_md)},
      {"connections.md", std::string(embedded::kovra_runtime_skills::create_studio_connections_md)},
  };
  return agent_skills::SkillRevision::from_files(kBuiltinSource, kCreateStudioKey, kCreateStudioVersion,
                                                  std::move(files));
}

}  // namespace kovra::runtime::skills
