// The start-up mend of an install's stores.

#include "kovra/runtime/studios/store_mend.hpp"

#include <filesystem>
#include <optional>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/studio_package/installed.hpp"
#include "kovra/studio_stores/migration_job.hpp"
#include "kovra/studio_stores/restore.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using studio_contract::StudioStoreKind;

// Clears what unfinished backups and restores left behind, then gathers the install's sqlite
// stores into one migration job, runs it and logs the stores its report names. A path, the package
// integrity or a migration list that can't be had ends the mend with that error, before the job
// starts. An install without a sqlite store stops after the backup clean-up, so its package is not
// read.
bool has_sqlite_store(const InstalledStudio& install) {
  for (const auto& store : install.manifest.stores) {
    if (store.kind == StudioStoreKind::sqlite) return true;
  }
  return false;
}

}  // namespace

Result<void> mend_install_stores(const StudioService& service, const InstalledStudio& install) {
  KOVRA_TRY(const fs::path data, data_dir(service, install.id));
  KOVRA_TRY(const fs::path backups, backups_dir(service, install.id));
  studio_stores::remove_partial_backups(backups);
  // The partial backups are removed before this return, so an install whose manifest names no
  // sqlite store still gets that clean-up.
  if (!has_sqlite_store(install)) return ok();
  for (const auto& store : install.manifest.stores) {
    if (store.kind == StudioStoreKind::sqlite) studio_stores::remove_restore_copy(data, store.key);
  }
  KOVRA_TRY(const fs::path package, packages_dir(service, install.id, install.digest));
  KOVRA_TRY(const auto integrity, studio_package::installed_integrity(package));
  // Every lagging store of the install in one job, within one bound.
  studio_stores::MigrationJob job{install.id, package, data, backups, {},
                                  migration_time()};
  for (const auto& store : install.manifest.stores) {
    if (store.kind != StudioStoreKind::sqlite) continue;
    // One store whose migrations can't be listed ends the mend here with no store migrated,
    // because the job runs only after this loop.
    KOVRA_TRY(auto files, studio_stores::listed_migrations(store, integrity.files));
    job.stores.push_back({store.key, studio_stores::store_path(data, store.key), std::move(files)});
  }
  studio_stores::StorePreparation report;
  // The result is held, not returned at once: a runner can add levels to the report and still
  // fail, and those stores are logged before the error goes back.
  auto caught_up =
      studio_stores::catch_up_stores(std::move(job), report, &store_time_now, migration_runner(service.store_sql));
  for (const auto& [key, level] : report.levels) {
    logging::event(logging::Level::warn,
                   json::Object{{"event", "studio_store_caught_up"}, {"install", install.id}, {"store", key}});
  }
  return caught_up;
}

}  // namespace kovra::runtime::studios
