// The versions list and the restore plan of an install.

#include "kovra/runtime/studios/release_versions.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// A store may be listed without a level; only one that has a level counts here.
bool any_level(const studio_stores::StoreLevels& levels) {
  return std::any_of(levels.begin(), levels.end(), [](const auto& entry) { return entry.second.has_value(); });
}

// Whether some kept release took backup `id` of `store` at `level`.
bool taken_at(const std::vector<StudioRelease>& releases, std::string_view store, std::string_view id,
              std::int64_t level) {
  // Every kept release is searched, not just the target, because the backup that holds the
  // target's level may be recorded with another release.
  for (const auto& release : releases) {
    for (const auto& taken : release.backups) {
      if (taken.store == store && taken.id == id && taken.level == level) return true;
    }
  }
  return false;
}

// as_int64 needs the integers read_levels has already checked for. Sorting by key gives the
// restore plan a fixed order.
std::vector<std::pair<std::string, std::int64_t>> sorted_levels(const json::Object& levels) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [key, value] : levels) out.emplace_back(std::string(key), value.as_int64());
  std::sort(out.begin(), out.end());
  return out;
}

// A digest that gives no valid path, a missing file and a failed lookup all count as absent.
bool release_file_present(const fs::path& releases, std::string_view digest) {
  auto file = release_package_path(releases, digest);
  std::error_code ec;
  return file && fs::is_regular_file(*file, ec);
}

// `files` runs parallel to the releases passed to version_facts: files[i] tells whether the
// package file of releases[i] is there.
struct VersionFacts {
  studio_stores::StoreLevels levels;
  std::vector<studio_stores::StoreBackup> backups;
  std::vector<bool> files;
};

// Touches the disk, so list_versions calls it on the blocking pool. Any failure fails the whole
// list, except a missing release file, which is just recorded as false.
Result<VersionFacts> version_facts(const StudioService& service, const InstalledStudio& install,
                                   const std::vector<StudioRelease>& releases) {
  KOVRA_TRY(const fs::path data, data_dir(service, install.id));
  KOVRA_TRY(const fs::path backups, backups_dir(service, install.id));
  KOVRA_TRY(const fs::path kept, releases_dir(service, install.id));
  // One list of store keys for each release, so that stores named only by an older release are
  // asked for as well.
  std::vector<std::vector<std::string>> keys;
  for (const auto& release : releases) {
    std::vector<std::string> names;
    for (const auto& [key, level] : sorted_levels(release.levels)) names.push_back(key);
    keys.push_back(std::move(names));
  }
  VersionFacts facts;
  KOVRA_TRY(facts.levels, studio_stores::store_levels(data, install.manifest, keys));
  KOVRA_TRY(facts.backups, studio_stores::list_backups(backups));
  for (const auto& release : releases) facts.files.push_back(release_file_present(kept, release.digest));
  return facts;
}

json::Value version_item(const StudioRelease& release, bool current, bool file,
                         const Result<std::vector<RestoreEntry>>& plan) {
  const bool available = !current && file && plan.has_value();
  json::Value reason = nullptr;
  // A missing file is reported ahead of a failed plan. plan.error() is read only when the file is
  // present, and then the plan must have failed, or the version would be available.
  if (!current && !available) reason = file ? json::Value(plan.error().message) : json::Value(kVersionUnavailable);
  json::Value restores = nullptr;
  // An available version with nothing to restore gets an empty array; null is for the current
  // version and unavailable ones.
  if (available) {
    json::Array entries;
    for (const auto& entry : *plan) {
      entries.emplace_back(json::Object{{"store", entry.store}, {"backup", entry.backup.to_json()}});
    }
    restores = std::move(entries);
  }
  json::Object out;
  out.emplace("seq", release.seq);
  out.emplace("version", release.version);
  out.emplace("digest", release.digest);
  out.emplace("installed_at", release.installed_at);
  out.emplace("current", current);
  out.emplace("available", available);
  out.emplace("unavailable_reason", std::move(reason));
  out.emplace("restores", std::move(restores));
  return out;
}

}  // namespace

// Picks a backup for each store that is now above the target's level. With the target at 2 and the
// store at 5, backups "b1" and "b3" both taken at 2 give "b3"; with the store already at 2 there
// is no entry.
Result<std::vector<RestoreEntry>> restore_plan(const std::vector<StudioRelease>& releases,
                                               const StudioRelease& target, const studio_stores::StoreLevels& levels,
                                               const std::vector<studio_stores::StoreBackup>& backups) {
  std::vector<RestoreEntry> out;
  if (!any_level(levels)) return out;
  for (const auto& [key, level] : sorted_levels(target.levels)) {
    const auto current = levels.find(key);
    // Skips a store that is unknown now, has no level, or is at or below the target's level: it
    // has nothing to go back from.
    if (current == levels.end() || !current->second || level >= static_cast<std::int64_t>(*current->second)) continue;
    const studio_stores::StoreBackup* chosen = nullptr;
    for (const auto& backup : backups) {
      if (backup.store != key || !taken_at(releases, key, backup.id, level)) continue;
      // The greatest id wins, whatever order the backups come in. The pointer refers into
      // `backups` and is copied from below.
      if (chosen == nullptr || backup.id > chosen->id) chosen = &backup;
    }
    // One store without a fitting backup fails the whole plan, so no caller gets a plan that
    // covers only some of the stores.
    if (chosen == nullptr) return Error::coded(kVersionDataUnavailable);
    out.push_back(RestoreEntry{key, *chosen});
  }
  return out;
}

// Both reads share one store job. An unknown id is no error: the pair comes back with an empty
// install, which the caller must test before using it.
async::Task<Result<InstallReleases>> read_install_releases(std::shared_ptr<services::RuntimeServices> services,
                                                           std::string install_id) {
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [install_id = std::move(install_id)](store::Store::Locked& store)
                                    -> Result<InstallReleases> {
                                  KOVRA_TRY(auto install, get_install(store.connection(), install_id));
                                  if (!install) return InstallReleases{};
                                  KOVRA_TRY(auto releases, list_releases(store.connection(), install_id));
                                  return InstallReleases{std::move(install), std::move(releases)};
                                });
  auto read = co_await std::move(reading);
  co_return read;
}

async::Task<Result<json::Value>> list_versions(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::string install_id) {
  auto reading = read_install_releases(services, install_id);
  auto read = co_await std::move(reading);
  if (!read) co_return std::move(read).error();
  if (!read->first) co_return not_installed();
  // Shared between the blocking job and this coroutine, so the references taken below stay valid
  // without copying the releases.
  auto shared = std::make_shared<const InstallReleases>(std::move(read).value());

  auto looking = async::run_blocking(services->blocking, [service, shared] {
    return version_facts(*service, *shared->first, shared->second);
  });
  auto facts = co_await std::move(looking);
  if (!facts) co_return std::move(facts).error();

  const auto& install = *shared->first;
  const auto& releases = shared->second;
  json::Array items;
  for (std::size_t at = 0; at < releases.size(); ++at) {
    // Only the first row can be current. With install digest A and rows A, B, A, the last row is
    // still offered as a version to restore.
    const bool current = at == 0 && releases[at].digest == install.digest;
    // A failed plan does not end the list; version_item turns it into the reason that version is
    // unavailable.
    auto plan = restore_plan(releases, releases[at], facts->levels, facts->backups);
    items.push_back(version_item(releases[at], current, facts->files[at], plan));
  }
  json::Object reply;
  reply.emplace("items", std::move(items));
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
