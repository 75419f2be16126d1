#pragma once
// The skills a run is bound to: the run's tool families (which skills' required capabilities it
// can meet), the selection from the installed skills of the desktop scope, and the carry-over of
// an earlier run's active skills to a run that resumes it.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kovra/agent_skills/records.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"
#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::session {

inline constexpr std::string_view kSkillScope = "desktop";
inline constexpr std::string_view kCloudResumeUnavailable = "skill_cloud_resume_unavailable";

// The family names in their fixed order. `helper_found` is asked only when the other computer
// conditions hold; `draft_for_root` only when the grant names a folder.
struct FamilyInputs {
  store::Capabilities capabilities;
  bool supports_vision = false;
  protocol::Permissions permissions;
  std::function<bool()> helper_found;
  std::function<Result<bool>(const std::string& root)> draft_for_root;
};
Result<std::vector<std::string>> tool_families(const FamilyInputs& inputs);

// One installed entry of the scope's registry.
struct InstalledSkill {
  agent_skills::SkillDescriptor descriptor;
  std::string hash;
  bool enabled = true;
};

// The entries bound to a run, in `installed` order (which is by id): enabled, not cloud, project
// skills of this run's project, Studio skills of its Studios, required capabilities among the
// families; one per name, the lowest precedence class first, then the smallest id.
std::vector<InstalledSkill> select_skills(const std::vector<InstalledSkill>& installed,
                                          const std::vector<std::string>& project_ids,
                                          const std::vector<std::string>& studio_ids,
                                          const std::vector<std::string>& families);

// The installed entries of `scope`, by id.
Result<std::vector<InstalledSkill>> installed_skills(store::Store::Locked& store, std::string_view scope);

// Binds the selected entries and the families to the run, in one transaction.
Result<void> bind_selected(store::Store::Locked& store, std::string_view scope, std::string_view run_id,
                           const std::vector<InstalledSkill>& selected, const std::vector<std::string>& families);

// The skills that were active or revoked in `previous`.
Result<std::vector<agent_skills::SkillDescriptor>> resume_candidates(store::Store::Locked& store,
                                                                     std::string_view previous);

// Carries the active skills of `previous` over to `run_id`.
Result<void> resume_active(store::Store::Locked& store, std::string_view previous, std::string_view run_id);

// A resuming run's skills: refused with "skill_cloud_resume_unavailable" before anything is
// carried when `previous` had an active or revoked cloud skill, else resume_active.
Result<void> carry_over_skills(store::Store::Locked& store, std::string_view run_id, std::string_view previous);

// The install ids of the Studios attached to the run's configuration.
std::vector<std::string> run_studios(const json::Value& configuration);

}  // namespace kovra::runtime::session
