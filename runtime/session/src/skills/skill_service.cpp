// The skill service state.

#include "kovra/runtime/skills/skill_service.hpp"

#include "kovra/runtime/skills/system_skills.hpp"

namespace kovra::runtime::skills {

// Builds the shared service state from the data directory: the staging path is only computed here,
// while the Studio service receives the same directory, the runtime version, and the GitHub state
// and clock, both moved in.
std::shared_ptr<SkillService> SkillService::create(const std::filesystem::path& data_dir,
                                                   std::shared_ptr<kovra::github::GithubState> github,
                                                   std::shared_ptr<const async::Clock> clock) {
  auto service = std::make_shared<SkillService>();
  service->staging_dir = data_dir / "skill-staging";
  service->studios = std::make_shared<studios::StudioService>(data_dir, std::move(github), std::move(clock),
                                                             std::string(kRuntimeVersion));
  return service;
}

}  // namespace kovra::runtime::skills
