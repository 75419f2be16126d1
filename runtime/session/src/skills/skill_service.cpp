// The skill service state.

#include "kovra/runtime/skills/skill_service.hpp"

namespace kovra::runtime::skills {

std::shared_ptr<SkillService> SkillService::create(const std::filesystem::path& data_dir) {
  auto service = std::make_shared<SkillService>();
  service->staging_dir = data_dir / "skill-staging";
  return service;
}

}  // namespace kovra::runtime::skills
