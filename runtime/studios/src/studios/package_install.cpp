// The installation of a Studio package.

#include "kovra/runtime/studios/package_install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "kovra/base/fd.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/install_commit.hpp"
#include "kovra/runtime/studios/pending_stores.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/kept_data.hpp"
#include "kovra/runtime/studios/release_backups.hpp"
#include "kovra/runtime/studios/reply_failure.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/store_preparation.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/parsing.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migrate.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using studio_package::UnpackedPackage;

// Installs a package file as a new Studio or over the one already installed. install_package makes
// the staging paths, stages and checks the package, hands it to install_staged and then removes
// the staging folder, whether that succeeded or failed. install_staged looks up the Studio's row;
// for an update it claims the core and marks the stores, for a first install it makes an id and
// takes in kept data. install_contents then migrates the stores, commits the row and keeps the
// release. Stores change before the row does, so the backups and markers on disk must outlive the
// commit.
constexpr std::string_view kUnpackedFolder = "package";

// The paths of one installation. The package file and the unpacked tree both lie inside `dir`, so
// removing `dir` removes all three. Jobs capture the struct by value and so don't depend on the
// coroutine's copy.
struct Staging {
  fs::path dir;
  fs::path package_file;
  fs::path unpacked;
};

// The Studios root and `.staging` private; the installation's own folder is made by the intake.
Result<Staging> staging_paths(const StudioService& service) {
  // A fresh name for each installation keeps two that run at once from writing into the same
  // folder.
  KOVRA_TRY(auto name, uuid::try_v4());
  std::error_code ec;
  // A root that already exists is no error here. It has to be there before the staging root is
  // made inside it.
  fs::create_directories(service.root, ec);
  if (ec) return Error::coded("io", fd::error_text(service.root.string(), ec));
  KOVRA_TRY_VOID(ensure_private_dir(staging_root(service)));
  KOVRA_TRY(auto dir, staging_dir(service, name));
  return Staging{dir, dir / std::string(kPackageFileName), dir / std::string(kUnpackedFolder)};
}

// Refuses a package that does not unpack or whose native core has no program for this platform. A
// refusal leaves the staging folder as it is, since install_package removes it for both outcomes.
// The platform check needs the parsed manifest and the unpacked tree, so it can only come second.
Result<UnpackedPackage> stage(const fs::path& source, const Staging& staging) {
  auto unpacked = studio_package::stage_and_unpack(staging.dir, source, staging.package_file, staging.unpacked);
  if (!unpacked) return reply_failure(unpacked.error());
  KOVRA_TRY_VOID(check_core_platform(unpacked->manifest, staging.unpacked));
  return unpacked;
}

// lstat looks at the path itself, so a symbolic link gives false even when it points at a regular
// file. A missing path or a failed call gives false too.
bool regular_file_at(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The installed package is the staged one, and its folder still holds its integrity record.
bool same_package_installed(const StudioService& service, const InstalledStudio& installed,
                            const UnpackedPackage& package) {
  // An equal digest alone is not enough: if the installed folder has lost its integrity record, or
  // its path cannot be made, the answer is false and install_staged runs the whole installation
  // again under the same install id.
  if (installed.digest != package.digest) return false;
  auto dir = packages_dir(service, installed.id, installed.digest);
  return dir && regular_file_at(*dir / std::string(kIntegrityFile));
}

// What the installation reads from the staged package before it changes anything: the integrity
// record's digests (the migrations are checked against them) and the skills.
struct PackageContents {
  IntegrityMap digests;
  std::vector<agent_skills::SkillRevision> skills;
};

Result<PackageContents> read_contents(const UnpackedPackage& package, std::string_view install_id,
                                      const fs::path& dir) {
  std::string text;
  {
    // The inner block closes the file before its text is parsed.
    std::ifstream in(dir / std::string(kIntegrityFile), std::ios::binary);
    if (!in) return Error::coded("io", (dir / std::string(kIntegrityFile)).string() + ": cannot be read");
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  auto integrity = studio_package::parse_integrity(text);
  if (!integrity) return reply_failure(integrity.error());
  // The skills are read against the integrity record's file map, so this has to come before the
  // map is moved into the result below.
  KOVRA_TRY(auto skills, read_studio_skills(package.manifest, install_id, dir, integrity->files));
  return PackageContents{std::move(integrity->files), std::move(skills)};
}

// The install's folder and its data folder private, then every store of the manifest brought up to
// the package's migrations, each migrated store backed up first. A failure has put back what it
// had migrated.
Result<studio_stores::StorePreparation> prepare_install_stores(const StudioService& service,
                                                               const UnpackedPackage& package,
                                                               const std::string& install_id,
                                                               const fs::path& unpacked,
                                                               const IntegrityMap& digests) {
  KOVRA_TRY(const fs::path data, data_dir(service, install_id));
  KOVRA_TRY(const fs::path backups, backups_dir(service, install_id));
  // The install's folder comes first because the data folder lies inside it. After take_kept_data
  // has run, the folder is already there and only has to be private.
  KOVRA_TRY_VOID(ensure_private_dir(data.parent_path()));
  KOVRA_TRY_VOID(ensure_private_dir(data));
  auto prepared = prepare_stores(package.manifest, install_id, unpacked, digests, data, backups, service.store_sql);
  if (!prepared) return reply_failure(prepared.error());
  return prepared;
}

// Pairs each backup of the preparation with its entry in `preparation.taken`, for keep_release to
// record. A backup without a match is left out and does not fail the installation, which is
// already committed when this runs.
std::vector<Taken> taken_backups(const studio_stores::StorePreparation& preparation) {
  std::vector<Taken> out;
  for (const auto& backup : preparation.backups) {
    if (auto taken = taken_for_backup(preparation.taken, backup)) out.push_back(std::move(*taken));
  }
  return out;
}

// Data an uninstall kept for this Studio id comes into the new install's folder, the folder marked
// first as holding data that is not the install's own yet: a crash from here to the commit leaves
// the marker for the start-up pass to give the data back.
async::Task<Result<void>> take_kept_data(std::shared_ptr<StudioService> service,
                                         std::shared_ptr<services::RuntimeServices> services, std::string studio_id,
                                         std::string install_id) {
  auto marking = async::run_blocking(services->blocking, [service, studio_id, install_id]() -> Result<bool> {
    KOVRA_TRY(const fs::path kept, kept_dir(*service, studio_id));
    std::error_code ec;
    // The link itself is examined, not its target. Nothing kept, a plain file, a link or a failed
    // lookup all give false, and the install then starts without kept data.
    if (fs::symlink_status(kept, ec).type() != fs::file_type::directory) return false;
    KOVRA_TRY(const fs::path install, join_component(service->root, install_id));
    KOVRA_TRY_VOID(ensure_private_dir(install));
    // The marker holds the Studio id, which says whose kept folder the data belongs to. It must be
    // on disk before restore_kept_data moves anything: without it, data in the install's folder
    // would look like the install's own, and abandon_first_install would delete it with the
    // folder.
    KOVRA_TRY_VOID(write_private_file(install / std::string(kKeptOriginMarker), studio_id));
    return true;
  });
  auto marked = co_await std::move(marking);
  if (!marked) co_return std::move(marked).error();
  if (!*marked) co_return ok();
  // A failure here leaves the folder and its marker in place; install_staged answers it with
  // abandon_first_install.
  auto restoring = restore_kept_data(services, service->root, studio_id, install_id);
  auto restored = co_await std::move(restoring);
  if (!restored) co_return reply_failure(restored.error());
  co_return ok();
}

// A first install that failed: what it took from the kept folder goes back there, then its folder
// goes. When the data cannot be given back the folder stays, marked, for the start-up pass.
async::Task<void> abandon_first_install(std::shared_ptr<StudioService> service,
                                        std::shared_ptr<services::RuntimeServices> services, std::string studio_id,
                                        std::string install_id) {
  auto install = join_component(service->root, install_id);
  if (!install) co_return;
  auto looking = async::run_blocking(services->blocking, [dir = *install] { return kept_origin(dir).has_value(); });
  // The marker decides whether there is data to give back. Without one, because nothing was kept
  // or the marking failed early, the folder is simply removed.
  if (co_await std::move(looking)) {
    auto returning = return_kept_data(services, service->root, studio_id, install_id);
    auto returned = co_await std::move(returning);
    // Going on to the removal after this failure would delete the user's only copy of the data, so
    // the function stops here.
    if (!returned) {
      logging::event(logging::Level::warn,
                     json::Object{{"event", "studio_kept_data_not_returned"},
                                  {"install", install_id},
                                  {"error", logging::redact(studio_package::error_text(returned.error()))}});
      co_return;
    }
  }
  auto removing = async::run_blocking(services->blocking, [dir = *install] { remove_dir_best_effort(dir); });
  co_await std::move(removing);
}

// Logs and does not return the failure, since by then the commit stands and the Studio is
// installed. The error text is redacted before it reaches the log.
void log_release_not_kept(std::string_view install_id, const Error& failure) {
  logging::event(logging::Level::warn,
                 json::Object{{"event", "studio_release_not_kept"},
                              {"install", std::string(install_id)},
                              {"error", logging::redact(studio_package::error_text(failure))}});
}

// The contents read, the stores prepared, the commit and the release, for the install named.
async::Task<Result<InstallOutcome>> install_contents(std::shared_ptr<StudioService> service,
                                                     std::shared_ptr<services::RuntimeServices> services,
                                                     std::shared_ptr<const UnpackedPackage> package, Staging staging,
                                                     std::optional<json::Value> source,
                                                     std::optional<InstalledStudio> previous, std::string install_id) {
  // Reading comes before any store is touched, because the migrations are checked against these
  // digests. `previous` matters in this function only as a yes or no: without it this is a first
  // install, whose folder can be given up whole.
  auto reading = async::run_blocking(services->blocking, [package, install_id, dir = staging.unpacked] {
    return read_contents(*package, install_id, dir);
  });
  auto contents = co_await std::move(reading);
  if (!contents) co_return std::move(contents).error();

  auto preparing = async::run_blocking(services->blocking, [service, package, install_id, staging, contents] {
    return prepare_install_stores(*service, *package, install_id, staging.unpacked, contents->digests);
  });
  auto prepared = co_await std::move(preparing);
  // prepare_install_stores has already put back whatever it migrated, so only a first install has
  // something left to undo: its folder and the data it took.
  if (!prepared) {
    if (!previous) {
      auto abandoning = abandon_first_install(service, services, package->manifest.id, install_id);
      co_await std::move(abandoning);
    }
    co_return std::move(prepared).error();
  }
  // Kept until the end, because its backups serve two outcomes: a failed commit puts the stores
  // back from them, and a successful one hands them to keep_release.
  const studio_stores::StorePreparation preparation = std::move(prepared).value();

  auto committing = commit_install(service, services, package, staging.unpacked, install_id,
                                   std::move(contents->skills), std::move(source));
  auto committed = co_await std::move(committing);
  if (!committed) {
    // Nothing points at the migrated stores: they go back to what they held before.
    auto undoing = async::run_blocking(services->blocking, [service, install_id, preparation] {
      auto data = data_dir(*service, install_id);
      if (data) put_back_stores(*data, preparation.backups);
    });
    co_await std::move(undoing);
    // This must follow the put-back. The data that returns to the kept folder has to be in its
    // state from before the migration, and the backups have to be used before the install's folder
    // is removed.
    if (!previous) {
      auto abandoning = abandon_first_install(service, services, package->manifest.id, install_id);
      co_await std::move(abandoning);
    }
    co_return std::move(committed).error();
  }
  // The flag tells the caller that something was installed; install_staged answers false when the
  // same package was already there.
  InstallOutcome outcome{std::move(committed).value(), true};
  if (!previous) {
    // The row exists: what the folder holds is the install's own now.
    auto unmarking = async::run_blocking(services->blocking, [service, install_id] {
      auto install = join_component(service->root, install_id);
      std::error_code ec;
      // Removing the marker any earlier would make a crash before the commit look like an install
      // that owns its data. A failed removal is ignored, as the install itself is complete.
      if (install) fs::remove(*install / std::string(kKeptOriginMarker), ec);
    });
    co_await std::move(unmarking);
  }

  // The release is made from the staged package file, so it has to finish before install_package
  // removes the staging folder.
  auto keeping = keep_release(service, services, install_id, package, staging.package_file,
                              taken_backups(preparation));
  auto kept = co_await std::move(keeping);
  if (!kept) log_release_not_kept(install_id, kept.error());
  co_return outcome;
}

// Everything after the package was staged: the lookup, the commit and the release.
async::Task<Result<InstallOutcome>> install_staged(std::shared_ptr<StudioService> service,
                                                   std::shared_ptr<services::RuntimeServices> services,
                                                   std::shared_ptr<const UnpackedPackage> package, Staging staging,
                                                   std::optional<json::Value> source,
                                                   std::optional<std::string> ignored, CoreStartLock start_lock) {
  auto jobs = services::store_jobs(*services);
  // The lookup goes by the manifest's Studio id, not by digest, so any installed version of this
  // Studio counts as the previous one.
  auto looking = store::run_job(jobs, store::JobKind::read, [package](store::Store::Locked& store) {
    return find_install_by_studio_id(store.connection(), package->manifest.id);
  });
  auto found = co_await std::move(looking);
  if (!found) co_return std::move(found).error();
  const std::optional<InstalledStudio> previous = std::move(found).value();
  // Answers before a core is claimed or a store is marked, so installing the same package again
  // doesn't disturb a running core.
  if (previous && same_package_installed(*service, *previous, *package)) {
    co_return InstallOutcome{previous->to_json(), false};
  }

  std::string install_id;
  bool marked = false;
  // Declared outside the branch so that the claim is held past the commit and the clearing of the
  // mark, until this coroutine ends. Inside the branch it would end before the stores are
  // migrated.
  std::optional<CoreReplacement> claim;
  if (previous) {
    // An update keeps the install id, and with it the data folder and the backups.
    install_id = previous->id;
    // A core a run relies on is never swapped under it; one that is idle is stopped first. From the
    // claim to the commit no run's call begins and no core starts from the old row.
    auto claiming = claim_core(service, services, install_id, std::move(ignored), start_lock);
    auto claimed = co_await std::move(claiming);
    if (!claimed) co_return std::move(claimed).error();
    claim.emplace(std::move(*claimed));
    disconnect_core(*service, install_id);
    // The stores change before the row does: marked, so a crash in between is undone at start-up.
    auto marking = async::run_blocking(services->blocking, [service, install_id, digest = previous->digest] {
      // The mark carries the digest of the row as it is now. Say the row holds A and the package
      // is B: after a crash before the commit the row still says A, which matches the mark, and
      // the stores are put back; after the commit it says B, and they stay migrated.
      return mark_pending_stores(*service, install_id, digest);
    });
    auto mark = co_await std::move(marking);
    if (!mark) co_return std::move(mark).error();
    // False means that an earlier mark for the same digest is still there. That mark belongs to a
    // change not yet settled, so this installation does not clear it below.
    marked = *mark;
  } else {
    KOVRA_CO_TRY(install_id, uuid::try_v4());
    auto taking = take_kept_data(service, services, package->manifest.id, install_id);
    auto taken = co_await std::move(taking);
    if (!taken) {
      // The take may have failed after the marker was written or some data moved, so the same
      // clean-up runs as for a later failure.
      auto abandoning = abandon_first_install(service, services, package->manifest.id, install_id);
      co_await std::move(abandoning);
      co_return std::move(taken).error();
    }
  }
  auto installing = install_contents(service, services, std::move(package), std::move(staging), std::move(source),
                                    previous, install_id);
  auto outcome = co_await std::move(installing);
  // Runs for a failed outcome as well: install_contents returns only after the stores were put
  // back or the row was committed, so there is nothing left for start-up to undo.
  if (marked) {
    auto clearing = async::run_blocking(services->blocking,
                                        [service, install_id] { clear_pending_stores(*service, install_id); });
    co_await std::move(clearing);
  }
  co_return outcome;
}

}  // namespace

// A manifest without a core, or with one that is not native, passes unchecked. For a native core
// the manifest's entry for the current platform must be a regular file in the package, and a link
// in its place is refused.
Result<void> check_core_platform(const studio_contract::StudioManifest& manifest, const fs::path& package_dir) {
  if (!manifest.core || manifest.core->kind != studio_contract::StudioCoreKind::native) return {};
  const std::string entry = manifest.core->entry_for(studio_contract::current_platform_key());
  auto program = studio_package::join_package_path(package_dir, entry);
  if (!program || !regular_file_at(*program)) return Error::coded("studio_core_platform_missing");
  std::error_code ec;
  // The mode becomes exactly 0700, whatever the unpacking gave, so the owner can run the program
  // and group and others have no access. It is set on the staged tree, before the commit takes
  // that tree.
  fs::permissions(*program, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Error::coded("io", fd::error_text(program->string(), ec));
  return {};
}

async::Task<Result<InstallOutcome>> install_package(std::shared_ptr<StudioService> service,
                                                    std::shared_ptr<services::RuntimeServices> services,
                                                    fs::path package_file, std::optional<json::Value> source,
                                                    std::optional<std::string> ignored, CoreStartLock start_lock) {
  auto preparing = async::run_blocking(services->blocking, [service] { return staging_paths(*service); });
  auto prepared = co_await std::move(preparing);
  // Nothing has been staged at this point, so there is no folder to remove.
  if (!prepared) co_return std::move(prepared).error();
  const Staging staging = std::move(prepared).value();

  auto staging_job = async::run_blocking(services->blocking,
                                         [package_file, staging] { return stage(package_file, staging); });
  auto staged = co_await std::move(staging_job);
  // Only a starting value, as Result has to hold something; both branches below replace it.
  Result<InstallOutcome> outcome = Error::coded("studio", "not installed");
  if (staged) {
    auto package = std::make_shared<const UnpackedPackage>(std::move(staged).value());
    auto installing =
        install_staged(service, services, std::move(package), staging, std::move(source), std::move(ignored),
                       start_lock);
    outcome = co_await std::move(installing);
  } else {
    outcome = std::move(staged).error();
  }
  // Waits until install_staged is done, because the commit and the release both read from this
  // folder.
  auto removing = async::run_blocking(services->blocking, [dir = staging.dir] { remove_dir_best_effort(dir); });
  co_await std::move(removing);
  co_return outcome;
}

}  // namespace kovra::runtime::studios
