// The skill service state.

#include "kovra/runtime/skills/skill_service.hpp"

#include "kovra/git/fetch.hpp"

namespace kovra::runtime::skills {

// `create` only joins the staging path and takes over the caller's share of `mcp`; nothing in this
// body touches the disk.
std::shared_ptr<SkillService> SkillService::create(const std::filesystem::path& data_dir,
                                                   std::shared_ptr<mcp::McpService> mcp) {
  auto service = std::make_shared<SkillService>();
  service->staging_dir = data_dir / "skill-staging";
  service->mcp = std::move(mcp);
  return service;
}

// Works on the same `staging_dir` that `create` derives.
void remove_stale_fetches(const SkillService& service) { kovra::git::remove_fetch_directories(service.staging_dir); }

}  // namespace kovra::runtime::skills
