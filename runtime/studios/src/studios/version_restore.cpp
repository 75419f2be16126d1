// Restoring a kept release of an install.

#include "kovra/runtime/studios/version_restore.hpp"

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/package_install.hpp"
#include "kovra/runtime/studios/pending_stores.hpp"
#include "kovra/runtime/studios/release_versions.hpp"
#include "kovra/runtime/studios/restore_pause.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/studio_stores/restore.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

struct Chosen {
  InstalledStudio install;
  std::vector<StudioRelease> releases;
  StudioRelease release;
};

Result<Chosen> choose_release(std::optional<InstalledStudio> install, std::vector<StudioRelease> releases,
                              std::int64_t seq) {
  if (!install) return not_installed();
  auto found = std::find_if(releases.begin(), releases.end(), [seq](const auto& r) { return r.seq == seq; });
  if (found == releases.end()) return Error::coded("studio_version_not_found");
  if (found->digest == install->digest) return Error::coded("studio_version_current");
  StudioRelease release = *found;
  return Chosen{std::move(*install), std::move(releases), std::move(release)};
}

struct Paths {
  fs::path data;
  fs::path backups;
  fs::path release_file;
};

Result<Paths> install_paths(const StudioService& service, const Chosen& chosen) {
  KOVRA_TRY(auto data, data_dir(service, chosen.install.id));
  KOVRA_TRY(auto backups, backups_dir(service, chosen.install.id));
  KOVRA_TRY(auto releases, releases_dir(service, chosen.install.id));
  KOVRA_TRY(auto file, release_package_path(releases, chosen.release.digest));
  return Paths{std::move(data), std::move(backups), std::move(file)};
}

// The kept package is a file and the backups its data needs are all on disk; nothing changes.
Result<std::vector<RestoreEntry>> plan_restore(const StudioService& service, const Chosen& chosen, const Paths& paths) {
  std::error_code ec;
  if (!fs::is_regular_file(paths.release_file, ec)) return Error::coded(kVersionUnavailable);
  std::vector<std::vector<std::string>> keys;
  for (const auto& release : chosen.releases) {
    std::vector<std::string> names;
    for (const auto& [key, level] : release.levels) names.emplace_back(key);
    std::sort(names.begin(), names.end());
    keys.push_back(std::move(names));
  }
  (void)service;
  KOVRA_TRY(auto levels, studio_stores::store_levels(paths.data, chosen.install.manifest, keys));
  KOVRA_TRY(auto backups, studio_stores::list_backups(paths.backups));
  return restore_plan(chosen.releases, chosen.release, levels, backups);
}

void put_back(const fs::path& data, const std::vector<studio_stores::StoreBackup>& before) {
  put_back_stores(data, before);
}

// Each planned backup over its store, a before-restore copy first; a failure puts the stores
// already changed back and removes nothing else.
Result<std::vector<studio_stores::StoreBackup>> apply_plan(const Paths& paths,
                                                const std::vector<RestoreEntry>& plan) {
  std::vector<studio_stores::StoreBackup> before;
  for (const auto& entry : plan) {
    auto taken = studio_stores::restore_as_taken(paths.data, paths.backups, entry.backup.id);
    if (!taken) {
      put_back(paths.data, before);
      return std::move(taken).error();
    }
    if (*taken) before.push_back(std::move(**taken));
  }
  return before;
}

// .staging/restore-<uuid>.qxstudio, a copy of the kept package: the install moves its input away.
Result<fs::path> stage_copy(const StudioService& service, const fs::path& release_file) {
  KOVRA_TRY(auto name, uuid::try_v4());
  KOVRA_TRY_VOID(ensure_private_dir(staging_root(service)));
  const fs::path copy = staging_root(service) / ("restore-" + name + std::string(kPackageSuffix));
  std::error_code ec;
  fs::copy_file(release_file, copy, ec);
  if (ec) return Error::coded("io", fd::error_text(copy.string(), ec));
  return copy;
}

}  // namespace

async::Task<Result<json::Value>> restore_version(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 std::string install_id, std::int64_t seq) {
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);

  auto reading = read_install_releases(services, install_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read).error();
  KOVRA_CO_TRY(auto picked, choose_release(std::move(read->first), std::move(read->second), seq));
  auto chosen = std::make_shared<const Chosen>(std::move(picked));
  KOVRA_CO_TRY(const Paths paths, install_paths(*service, *chosen));

  auto planning = async::run_blocking(services->blocking,
                                      [service, chosen, paths] { return plan_restore(*service, *chosen, paths); });
  auto plan = co_await std::move(planning);
  if (!plan) co_return std::move(plan).error();

  // No run's call begins and no core starts from the claim to the commit (or to the stores put
  // back): a core started from the current row would write the stores while they are replaced.
  // The install below claims again inside this claim, under the same hold of the lock.
  auto claiming = claim_core(service, services, install_id, std::nullopt);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::move(claim).error();
  disconnect_core(*service, install_id);

  auto staging = async::run_blocking(services->blocking, [service, paths] {
    pause_before_stores_change();
    return stage_copy(*service, paths.release_file);
  });
  auto copy = co_await std::move(staging);
  if (!copy) co_return std::move(copy).error();
  const fs::path staged = std::move(copy).value();

  // The stores change before the row does: marked, so a crash in between is undone at start-up.
  auto marking = async::run_blocking(services->blocking, [service, install_id, digest = chosen->install.digest] {
    return mark_pending_stores(*service, install_id, digest);
  });
  auto mark = co_await std::move(marking);
  if (!mark) co_return std::move(mark).error();
  const bool marked = *mark;

  auto applying = async::run_blocking(services->blocking,
                                      [paths, plan = *plan] { return apply_plan(paths, plan); });
  auto before = co_await std::move(applying);
  if (!before) {
    auto removing = async::run_blocking(services->blocking, [service, install_id, staged, marked] {
      std::error_code ec;
      fs::remove(staged, ec);
      if (marked) clear_pending_stores(*service, install_id);
    });
    co_await std::move(removing);
    co_return std::move(before).error();
  }

  auto installing = install_package(service, services, staged, std::nullopt, std::nullopt,
                                    CoreStartLock::held_by_caller);
  auto installed = co_await std::move(installing);
  auto cleaning = async::run_blocking(services->blocking, [service, install_id, staged, marked,
                                                           installed_ok = installed.has_value(), paths,
                                                           undo = *before] {
    std::error_code ec;
    fs::remove(staged, ec);
    if (!installed_ok) put_back(paths.data, undo);
    if (marked) clear_pending_stores(*service, install_id);
  });
  co_await std::move(cleaning);
  claim->release();
  if (!installed) co_return std::move(installed).error();

  auto jobs = services::store_jobs(*services);
  auto changed = publish_studio_event(jobs, kStudioChanged, json::Object{{"id", install_id}, {"installed", true}});
  co_await std::move(changed);
  auto state = publish_studio_event(jobs, kStudioStateChanged,
                                    json::Object{{"id", install_id},
                                                 {"action", std::string(kVersionRestoreMethod)},
                                                 {"caller", "user"},
                                                 {"revision", nullptr},
                                                 {"proposal", nullptr}});
  co_await std::move(state);
  json::Object reply;
  reply.emplace("studio", std::move(installed->studio));
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
