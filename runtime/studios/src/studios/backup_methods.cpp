// Listing, taking and restoring an install's store backups.

#include "kovra/runtime/studios/backup_methods.hpp"

#include <utility>

#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/reply_failure.hpp"
#include "kovra/runtime/studios/restore_pause.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/installed.hpp"
#include "kovra/studio_stores/restore.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::runtime::studios {
namespace {

// Answers the requests to list, take and restore the backups of an installed Studio's stores. Each
// request looks up the install, then does its file work on the blocking pool. Taking and restoring
// hold the install lock from before the lookup until they finish, while listing runs without it.
// Restoring also claims and disconnects the Studio's core before the files change, and publishes
// two events once the store is in place.
json::Value items_of(const std::vector<studio_stores::StoreBackup>& backups) {
  json::Array items;
  items.reserve(backups.size());
  for (const auto& backup : backups) items.push_back(backup.to_json());
  return json::Object{{"items", std::move(items)}};
}

// A store failure as the reply carries it: the not-found code as a plain error, like the install
// lookup's.
Error backup_reply_failure(Error failure) {
  if (failure.code == studio_stores::kBackupNotFound) return Error::coded(studio_stores::kBackupNotFound);
  return reply_failure(failure);
}

// Takes one manual backup per SQLite store and skips other kinds. The loop stops at the first
// failure, and the caller then gets only the error, without a list of the backups made for earlier
// stores.
Result<std::vector<studio_stores::StoreBackup>> backup_stores(const StudioService& service,
                                                              const InstalledStudio& install) {
  KOVRA_TRY(auto data, data_dir(service, install.id));
  KOVRA_TRY(auto backups, backups_dir(service, install.id));
  std::vector<studio_stores::StoreBackup> made;
  for (const auto& store : install.manifest.stores) {
    if (store.kind != studio_contract::StudioStoreKind::sqlite) continue;
    KOVRA_TRY(auto backup, studio_stores::create_backup(studio_stores::store_path(data, store.key), backups, store.key,
                                                        studio_stores::BackupKind::manual));
    // A successful call can still yield no backup, and that store is then left out. The list may
    // therefore be shorter than the number of SQLite stores, or empty.
    if (backup) made.push_back(std::move(*backup));
  }
  return made;
}

// Resolves the package folder, its integrity data and both store folders before calling
// restore_backup, so a failure in any of these returns before the restore begins. The package
// folder is chosen by id and digest together, which ties the restore to the installed package.
Result<studio_stores::StoreBackup> restore_files(const StudioService& service, const InstalledStudio& install,
                                                 const std::string& backup_id) {
  KOVRA_TRY(auto package, packages_dir(service, install.id, install.digest));
  KOVRA_TRY(auto integrity, studio_package::installed_integrity(package));
  KOVRA_TRY(auto data, data_dir(service, install.id));
  KOVRA_TRY(auto backups, backups_dir(service, install.id));
  return studio_stores::restore_backup(install.manifest, install.id, package, integrity, data, backups, backup_id,
                                       &store_time_now, migration_runner(service.store_sql),
                                       migration_time());
}

}  // namespace

async::Task<Result<json::Value>> list_install_backups(std::shared_ptr<StudioService> service,
                                                      std::shared_ptr<services::RuntimeServices> services,
                                                      protocol::StudioIdParams params) {
  auto looking = require_install(services, params.id);
  auto install = co_await std::move(looking);
  if (!install) co_return std::move(install).error();
  // The job captures the service pointer and a copy of the id by value, because it runs on the
  // blocking pool and should not depend on locals of this coroutine.
  auto listing = async::run_blocking(services->blocking, [service, id = install->id]() -> Result<json::Value> {
    KOVRA_TRY(auto folder, backups_dir(*service, id));
    KOVRA_TRY(auto backups, studio_stores::list_backups(folder));
    return items_of(backups);
  });
  co_return co_await std::move(listing);
}

async::Task<Result<json::Value>> create_install_backups(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        protocol::StudioIdParams params) {
  // The lock comes before the lookup, so the install that is read cannot be changed by another
  // holder of this lock while the backups are taken. "held" lives until the coroutine ends, which
  // covers the blocking job as well.
  auto locking = service->install_lock.hold();
  auto held = co_await std::move(locking);
  auto looking = require_install(services, params.id);
  auto install = co_await std::move(looking);
  if (!install) co_return std::move(install).error();
  auto taking = async::run_blocking(services->blocking,
                                    [service, install = std::move(*install)]() -> Result<json::Value> {
                                      auto made = backup_stores(*service, install);
                                      if (!made) return backup_reply_failure(std::move(made).error());
                                      return items_of(*made);
                                    });
  co_return co_await std::move(taking);
}

async::Task<Result<json::Value>> restore_install_backup(std::shared_ptr<StudioService> service,
                                                        std::shared_ptr<services::RuntimeServices> services,
                                                        protocol::StudioRestoreParams params) {
  auto locking = service->install_lock.hold();
  auto held = co_await std::move(locking);
  auto looking = require_install(services, params.id);
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  // Shared and const because two separate blocking jobs, the check of the name and the restore,
  // read the same install, and this coroutine still needs its id afterwards.
  auto install = std::make_shared<const InstalledStudio>(std::move(found).value());

  // An unknown name changes nothing, the core included.
  auto finding = async::run_blocking(services->blocking, [service, install, backup = params.backup]() -> Result<void> {
    KOVRA_TRY(auto folder, backups_dir(*service, install->id));
    auto listed = studio_stores::find_backup(folder, backup);
    if (!listed) return backup_reply_failure(std::move(listed).error());
    return {};
  });
  auto known = co_await std::move(finding);
  if (!known) co_return std::move(known).error();

  // The core stops only when no run is using it; a refusal changes nothing. From the claim until the
  // store is in place no run's call begins and no core starts: a core started in between would
  // write the store being replaced, and keep writing the file the rename took away.
  auto claiming = claim_core(service, services, install->id, std::nullopt);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::move(claim).error();
  // The disconnect follows the claim, not the other way round: with the claim held no new core can
  // start between this line and the replacement of the store.
  disconnect_core(*service, install->id);
  auto restoring = async::run_blocking(services->blocking,
                                       [service, install, backup = params.backup]() -> Result<json::Value> {
                                         pause_before_stores_change();
                                         auto restored = restore_files(*service, *install, backup);
                                         if (!restored) return backup_reply_failure(std::move(restored).error());
                                         return restored->to_json();
                                       });
  auto restored = co_await std::move(restoring);
  // The claim is released before the result is checked, so a failed restore also lets runs and
  // cores begin again. Returning the error first would leave the release to the end of the claim's
  // lifetime.
  claim->release();
  if (!restored) co_return std::move(restored).error();

  // Events are sent only after a successful restore. What the publishing gives back is not looked
  // at, so it cannot turn a finished restore into an error reply.
  auto jobs = services::store_jobs(*services);
  auto changed = publish_studio_event(jobs, kStudioChanged, json::Object{{"id", install->id}, {"restored", *restored}});
  co_await std::move(changed);
  // The second event reports the restore as an action of the user. The revision and proposal keys
  // are present with null values rather than left out.
  auto state = publish_studio_event(jobs, kStudioStateChanged,
                                    json::Object{{"id", install->id},
                                                 {"action", "studio.backup.restore"},
                                                 {"caller", "user"},
                                                 {"revision", nullptr},
                                                 {"proposal", nullptr}});
  co_await std::move(state);
  // The backup record is moved out here, after the first event has copied it; moving it earlier
  // would leave that event with a moved-from value.
  json::Object reply{{"restored", std::move(*restored)}};
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
