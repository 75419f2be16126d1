#pragma once
// The versions an install can go back to: each kept release with whether it is the installed one,
// whether it can be restored, and the store backups that going back to it would put in place so
// that the older version finds its data at the level it was built for.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/release_registry.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migration_records.hpp"

namespace kovra::runtime::studios {

struct StudioService;

inline constexpr std::string_view kVersionUnavailable = "studio_version_unavailable";
inline constexpr std::string_view kVersionDataUnavailable = "studio_version_data_unavailable";

struct RestoreEntry {
  std::string store;
  studio_stores::StoreBackup backup;
};

// For each store of `target` (keys ascending) whose data moved past the release's level: the
// newest backup on disk that some kept release took of that store at exactly that level;
// "studio_version_data_unavailable" when there is none. Nothing to do without current levels.
Result<std::vector<RestoreEntry>> restore_plan(const std::vector<StudioRelease>& releases,
                                               const StudioRelease& target,
                                               const studio_stores::StoreLevels& levels,
                                               const std::vector<studio_stores::StoreBackup>& backups);

// An install and its kept releases, read in one store job; no install when the id names none.
using InstallReleases = std::pair<std::optional<InstalledStudio>, std::vector<StudioRelease>>;
async::Task<Result<InstallReleases>> read_install_releases(std::shared_ptr<services::RuntimeServices> services,
                                                           std::string install_id);

// {"items": [...]}: seq, version, digest, installed_at, current, available, unavailable_reason,
// restores, newest release first.
async::Task<Result<json::Value>> list_versions(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::string install_id);

}  // namespace kovra::runtime::studios
