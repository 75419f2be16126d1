// Committing an installation and keeping its release.

#include "kovra/runtime/studios/install_commit.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/store/studio_installs.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/prune_dir.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_stores/migration_records.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using studio_package::UnpackedPackage;

// Something left at the destination by an interrupted installation goes first.
Result<void> move_into_place(const fs::path& unpacked, const fs::path& destination) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is missing is noticed too. A
  // directory cannot be renamed onto one that still has contents, hence the removal first.
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found) remove_dir_best_effort(destination);
  // Success is read from ec and not from the return value, which is false when the folder already
  // exists.
  fs::create_directories(destination.parent_path(), ec);
  if (ec) return Error::coded("io", fd::error_text(destination.parent_path().string(), ec));
  // A rename puts the whole folder in place in one step, so a half-filled package is not seen
  // under the final name. There is no copy to fall back on: the unpacked folder must be on the
  // same file system.
  fs::rename(unpacked, destination, ec);
  if (ec) return Error::coded("io", fd::error_text(destination.string(), ec));
  return {};
}

std::string compact(const json::Value& value) { return json::to_string(value); }

// Owned strings made before the database job starts and captured by it. The manifest and source
// are JSON text.
struct RowValues {
  std::string manifest;
  std::string source;
  std::string now;
};

// A new Studio gets a row under install_id, while a known one keeps its row and is updated by
// previous->id. The folder, the skills and the final read go by install_id, so for an update the
// caller has to pass the existing install's id.
Result<void> write_row(sqlite::Database& db, const std::optional<InstalledStudio>& previous,
                       const UnpackedPackage& package, const std::string& install_id, const RowValues& row) {
  const auto& manifest = package.manifest;
  const store::studio_installs::InstallValues values{manifest.version, package.digest, row.manifest,
                                                     package.icon,     row.source,     row.now};
  if (!previous) return store::studio_installs::insert(db, install_id, manifest.id, values);
  return store::studio_installs::update(db, previous->id, values);
}

// A regular file stays as it is; otherwise the staged file is moved, or copied when it cannot be.
Result<void> place_release(const fs::path& package_file, const fs::path& release) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link is not mistaken for a kept release. The name
  // comes from the digest, so a regular file already there stands for the same package.
  if (::lstat(release.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return {};
  std::error_code ec;
  fs::rename(package_file, release, ec);
  if (!ec) return {};
  // The copy is built under a second name in the same folder and renamed when complete, so an
  // interrupted copy never bears the release name. A leftover partial file is simply overwritten.
  // On this route the staged file stays behind.
  fs::path partial = release;
  partial.replace_extension(".partial");
  fs::copy_file(package_file, partial, fs::copy_options::overwrite_existing, ec);
  if (ec) return Error::coded("io", fd::error_text(partial.string(), ec));
  fs::rename(partial, release, ec);
  if (ec) return Error::coded("io", fd::error_text(release.string(), ec));
  return {};
}

// Each SQLite store's level in the data folder; a store without a file is left out.
Result<json::Object> sqlite_levels(const studio_contract::StudioManifest& manifest, const fs::path& data) {
  // The result maps store keys to levels, for example {"notes": 3}. Stores of other kinds are
  // skipped, and one unreadable level fails the whole call.
  json::Object out;
  for (const auto& store : manifest.stores) {
    if (store.kind != studio_contract::StudioStoreKind::sqlite) continue;
    KOVRA_TRY(const auto level, studio_stores::store_level(studio_stores::store_path(data, store.key)));
    if (level) out.emplace(store.key, static_cast<std::int64_t>(*level));
  }
  return out;
}

}  // namespace

// Picks the release files to delete so that the newest ones fit the budget. Sizes add up in order,
// including those of files already picked: with a budget of 100 and sizes 60, 50 and 10, the
// totals are 60, 110 and 120, so the second and third both go. The digests must come newest first.
// Nothing is deleted here.
std::vector<fs::path> over_budget(const fs::path& releases, const std::vector<std::string>& digests_newest_first,
                                  std::uintmax_t budget) {
  std::vector<fs::path> out;
  std::uintmax_t total = 0;
  bool newest = true;
  for (const auto& digest : digests_newest_first) {
    auto file = release_package_path(releases, digest);
    if (!file) continue;
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    // The first digest with a valid path is exempt, even when it alone exceeds the budget. The
    // flag is used up before the size error is checked, so a file that cannot be measured still
    // counts as the newest.
    const bool first = std::exchange(newest, false);
    if (ec) continue;
    total += size;
    if (total > budget && !first) out.push_back(std::move(file).value());
  }
  return out;
}

// Looks up an earlier install of the same Studio, moves the unpacked folder to its final place,
// then writes the row and skills, and lastly drops the older version's folder. Files come before
// the row, so a new row does not point at a folder that has yet to arrive. Disk work runs on the
// blocking pool and database work as store jobs.
async::Task<Result<json::Value>> commit_install(std::shared_ptr<StudioService> service,
                                                std::shared_ptr<services::RuntimeServices> services,
                                                std::shared_ptr<const UnpackedPackage> package, fs::path unpacked,
                                                std::string install_id,
                                                std::vector<agent_skills::SkillRevision> skills,
                                                std::optional<json::Value> source) {
  auto jobs = services::store_jobs(*services);
  auto looking = store::run_job(jobs, store::JobKind::read, [package](store::Store::Locked& store) {
    return find_install_by_studio_id(store.connection(), package->manifest.id);
  });
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  const std::optional<InstalledStudio> previous = std::move(found).value();

  KOVRA_CO_TRY(const fs::path destination, packages_dir(*service, install_id, package->digest));
  auto moving = async::run_blocking(services->blocking,
                                    [unpacked, destination] { return move_into_place(unpacked, destination); });
  auto moved = co_await std::move(moving);
  if (!moved) co_return std::move(moved).error();

  RowValues row;
  package->manifest.write_json(row.manifest);
  // The source is the one given, else the one stored for the earlier install, else a plain file.
  // Updating without a source thus keeps what is known about where the Studio came from.
  row.source = compact(source ? *source : previous ? previous->source : json::Value(json::Object{{"kind", "file"}}));
  row.now = store::now_rfc3339();
  // The row and its skills belong to one transaction job. Splitting them would allow an install to
  // be recorded without its skills.
  auto writing = store::run_job(
      jobs, store::JobKind::transaction,
      [previous, package, install_id, row, skills = std::move(skills)](store::Store::Locked& store) -> Result<void> {
        KOVRA_TRY_VOID(write_row(store.connection(), previous, *package, install_id, row));
        return register_studio_skills(store.connection(), install_id, skills);
      });
  auto written = co_await std::move(writing);
  if (!written) {
    auto removing = async::run_blocking(services->blocking, [destination] { remove_dir_best_effort(destination); });
    co_await std::move(removing);
    co_return std::move(written).error();
  }

  // With an equal digest the old folder is the one just put in place, so it must stay. The check
  // comes after the write, because until then the stored row still names the old version.
  if (previous && previous->digest != package->digest) {
    // An error in forming the old path is passed over: the new version is already recorded, and a
    // leftover folder does not make the install fail.
    auto old = packages_dir(*service, previous->id, previous->digest);
    if (old) {
      auto removing = async::run_blocking(services->blocking, [dir = *old] { remove_dir_best_effort(dir); });
      co_await std::move(removing);
    }
  }

  // The reply is built from the row as stored, so it shows what later reads will show.
  auto reading = require_install(services, install_id);
  KOVRA_CO_TRY(const InstalledStudio installed, co_await std::move(reading));
  co_return installed.to_json();
}

// Keeps the package file under its digest, records a release row with the store levels and what
// was taken, then trims the releases folder. All three paths are worked out before the disk is
// touched, so a bad id or digest leaves no trace.
async::Task<Result<void>> keep_release(std::shared_ptr<StudioService> service,
                                       std::shared_ptr<services::RuntimeServices> services, std::string install_id,
                                       std::shared_ptr<const UnpackedPackage> package, fs::path package_file,
                                       std::vector<Taken> taken) {
  KOVRA_CO_TRY(const fs::path releases, releases_dir(*service, install_id));
  KOVRA_CO_TRY(const fs::path release, release_package_path(releases, package->digest));
  KOVRA_CO_TRY(const fs::path data, data_dir(*service, install_id));
  // The order inside the job matters: the folder has to exist before it is made private, and both
  // must be done before the file goes in. The levels are read from the data folder as it stands at
  // this point.
  auto placing = async::run_blocking(services->blocking,
                                     [releases, release, package_file, data, package]() -> Result<json::Object> {
                                       std::error_code ec;
                                       fs::create_directories(releases, ec);
                                       if (ec) return Error::coded("io", fd::error_text(releases.string(), ec));
                                       KOVRA_TRY_VOID(ensure_private_dir(releases));
                                       KOVRA_TRY_VOID(place_release(package_file, release));
                                       return sqlite_levels(package->manifest, data);
                                     });
  auto placed = co_await std::move(placing);
  // Without a placed file no row is recorded, so a release is not listed when its package could
  // not be kept.
  if (!placed) co_return std::move(placed).error();

  StudioRelease row{install_id, 0, package->manifest.version, package->digest, store::now_rfc3339(),
                    std::move(placed).value(), std::move(taken)};
  auto jobs = services::store_jobs(*services);
  auto recording = store::run_job(jobs, store::JobKind::transaction, [row](store::Store::Locked& store) {
    return record_release(store.connection(), row);
  });
  auto kept = co_await std::move(recording);
  if (!kept) co_return std::move(kept).error();

  auto listing = store::run_job(jobs, store::JobKind::read, [install_id](store::Store::Locked& store) {
    return list_releases(store.connection(), install_id);
  });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed).error();
  std::vector<std::string> newest_first;
  for (const auto& kept_row : *listed) {
    // The same package can have several rows but has one file, so each digest is counted once, at
    // its newest position. Otherwise A, B, A with sizes 60, 30, 60 and a budget of 100 would reach
    // 150 at the second A and pick the newest release for deletion.
    if (std::find(newest_first.begin(), newest_first.end(), kept_row.digest) == newest_first.end()) {
      newest_first.push_back(kept_row.digest);
    }
  }
  auto trimming = async::run_blocking(services->blocking, [releases, digests = *kept, newest_first] {
    // Files outside the digests returned by the recording go first, then whatever exceeds the
    // budget. Removal errors are ignored, as the release itself is already kept; a file left now
    // can go at a later trim.
    prune_dir_except(releases, digests);
    for (const auto& file : over_budget(releases, newest_first)) {
      std::error_code ec;
      fs::remove(file, ec);
    }
  });
  co_await std::move(trimming);
  co_return Result<void>{};
}

}  // namespace kovra::runtime::studios
