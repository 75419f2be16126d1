// The start-up mend of an install's stores.

#include "kovra/runtime/studios/store_mend.hpp"

#include <filesystem>
#include <optional>

#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/studio_package/installed.hpp"
#include "kovra/studio_stores/restore.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using studio_contract::StudioStoreKind;

bool has_sqlite_store(const InstalledStudio& install) {
  for (const auto& store : install.manifest.stores) {
    if (store.kind == StudioStoreKind::sqlite) return true;
  }
  return false;
}

Result<bool> catch_up(const InstalledStudio& install, const studio_contract::StudioStore& store,
                      const fs::path& package, const studio_contract::StudioIntegrity& integrity,
                      const fs::path& data, const fs::path& backups) {
  KOVRA_TRY(auto migrations, studio_stores::store_migrations(store, package, integrity.files));
  return studio_stores::catch_up_store(studio_stores::store_path(data, store.key), backups, install.id, store.key,
                                       migrations, &store_time_now, migration_time_limit());
}

}  // namespace

Result<void> mend_install_stores(const StudioService& service, const InstalledStudio& install) {
  KOVRA_TRY(const fs::path data, data_dir(service, install.id));
  KOVRA_TRY(const fs::path backups, backups_dir(service, install.id));
  studio_stores::remove_partial_backups(backups);
  if (!has_sqlite_store(install)) return ok();
  for (const auto& store : install.manifest.stores) {
    if (store.kind == StudioStoreKind::sqlite) studio_stores::remove_restore_copy(data, store.key);
  }
  KOVRA_TRY(const fs::path package, packages_dir(service, install.id, install.digest));
  KOVRA_TRY(const auto integrity, studio_package::installed_integrity(package));
  std::optional<Error> first;
  for (const auto& store : install.manifest.stores) {
    if (store.kind != StudioStoreKind::sqlite) continue;
    auto caught_up = catch_up(install, store, package, integrity, data, backups);
    if (!caught_up) {
      if (!first) first = std::move(caught_up).error();
      continue;
    }
    if (!*caught_up) continue;
    logging::event(logging::Level::warn,
                   json::Object{{"event", "studio_store_caught_up"}, {"install", install.id}, {"store", store.key}});
  }
  if (first) return std::move(*first);
  return ok();
}

}  // namespace kovra::runtime::studios
