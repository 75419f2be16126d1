// The skill service state.

#include "kovra/runtime/skills/skill_service.hpp"

namespace kovra::runtime::skills {

std::shared_ptr<SkillService> SkillService::create(const std::filesystem::path& data_dir) {
  auto service = std::make_shared<SkillService>();
  service->staging_dir = data_dir / "skill-staging";
  // No vault channel is part of this build: the account record reads as absent, so GitHub
  // repositories are fetched without a token and with the person's own credential helpers.
  service->github_account = []() -> async::Task<Result<json::Value>> { co_return json::Value(nullptr); };
  return service;
}

}  // namespace kovra::runtime::skills
