// The start-up reconciliation of the Studio installs.

#include "kovra/runtime/studios/reconcile.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/base/fd.hpp"
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/kept_data.hpp"
#include "kovra/runtime/studios/pending_stores.hpp"
#include "kovra/runtime/studios/prune_dir.hpp"
#include "kovra/runtime/studios/release_registry.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/store_mend.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

using Services = std::shared_ptr<services::RuntimeServices>;
using Service = std::shared_ptr<StudioService>;

// Stripped from a registry source to get the install id, so "studio-abc" is looked up as "abc".
// Sources without it belong to others, and the revocation leaves them alone.
constexpr std::string_view kSourcePrefix = "studio-";

// Each pass calls this for its own snapshot of the rows; a change made after the read is not seen
// by that pass.
async::Task<Result<std::vector<InstalledStudio>>> installs(Services services) {
  auto listing = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [](store::Store::Locked& store) { return list_installs(store.connection()); });
  co_return co_await std::move(listing);
}

// Reads from the package folder of the digest in the row, with the file list of its integrity
// file. A missing or unparsable integrity file is an error here, which register_again turns into a
// warning.
Result<std::vector<agent_skills::SkillRevision>> package_skills(const StudioService& service,
                                                                const InstalledStudio& install) {
  KOVRA_TRY(const fs::path dir, packages_dir(service, install.id, install.digest));
  std::ifstream in(dir / std::string(kIntegrityFile), std::ios::binary);
  if (!in) return Error::coded("io", (dir / std::string(kIntegrityFile)).string() + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  KOVRA_TRY(auto integrity, studio_package::parse_integrity(text));
  return read_studio_skills(install.manifest, install.id, dir, integrity.files);
}

void warn_skills(const std::string& install_id, const Error& failure) {
  logging::event(logging::Level::warn, json::Object{{"event", "studio_skills_unavailable"},
                                                    {"install", install_id},
                                                    {"error", logging::redact(failure.message)}});
}

// One install's skills registered again; a failure only warns, the install stays as it is.
async::Task<void> register_again(Service service, Services services, InstalledStudio install) {
  // File reads go to the blocking pool, not the coroutine's own thread. The lambda holds copies of
  // the service pointer and the install, so both last as long as the work does.
  auto reading =
      async::run_blocking(services->blocking, [service, install] { return package_skills(*service, install); });
  auto skills = co_await std::move(reading);
  if (!skills) co_return warn_skills(install.id, skills.error());
  // The job owns the id and the skills because it runs later, on the store's side; `skills` is
  // moved from and must not be read after this.
  auto job = [id = install.id, skills = std::move(skills).value()](store::Store::Locked& store) {
    return register_studio_skills(store.connection(), id, skills);
  };
  auto registering = store::run_job(services::store_jobs(*services), store::JobKind::transaction, std::move(job));
  auto registered = co_await std::move(registering);
  if (!registered) warn_skills(install.id, registered.error());
}

// Every "studio-<id>" source of the desktop scope whose id is no install's.
Result<void> revoke_orphaned_skills(sqlite::Database& db, const std::set<std::string>& installed) {
  KOVRA_TRY(auto rows, agent_skills::sqlite::registry_rows(db, kStudioSkillScope));
  // A set, because several rows can share one source and each source needs a single revocation.
  // With only "a" installed, rows from "studio-a", "studio-b", "studio-b" and "other" leave just
  // "studio-b".
  std::set<std::string> orphaned;
  for (const auto& row : rows) {
    const std::string& source = row.descriptor.source;
    if (!source.starts_with(kSourcePrefix)) continue;
    if (!installed.contains(source.substr(kSourcePrefix.size()))) orphaned.insert(source);
  }
  for (const auto& source : orphaned) {
    // The first failure ends the loop; sources not reached are found again by the next start, as
    // they still match no install.
    KOVRA_TRY_VOID(agent_skills::sqlite::revoke_source(db, kStudioSkillScope, source));
  }
  return ok();
}

async::Task<Result<void>> skills_pass(Service service, Services services) {
  auto listing = installs(services);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed).error();
  std::set<std::string> ids;
  for (const auto& install : *listed) {
    auto registering = register_again(service, services, install);
    co_await std::move(registering);
    // The id is added even when registering failed and only warned. Left out, the install would
    // look gone and the revocation below would take its skills.
    ids.insert(install.id);
  }
  // Runs after the loop, once `ids` holds every listed install; a partial set would revoke the
  // skills of installs that still exist.
  auto job = [ids](store::Store::Locked& store) { return revoke_orphaned_skills(store.connection(), ids); };
  auto revoking = store::run_job(services::store_jobs(*services), store::JobKind::plain, std::move(job));
  co_return co_await std::move(revoking);
}

// Stores an upgrade or a version restore changed before a crash cut it short of its commit go
// back to what the row's version expects; then what a cut restore or backup left goes, and a store
// below the installed package's level is brought up to it. A failure only warns: the install
// stays as it is.
async::Task<Result<void>> stores_pass(Service service, Services services) {
  auto listing = installs(services);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed).error();
  for (const auto& install : *listed) {
    // Both steps run in one blocking job and in this order: mending starts only once the pending
    // stores are settled, and a settling error skips it for this install. The loop then goes on
    // with the next one.
    auto settling = async::run_blocking(services->blocking, [service, install]() -> Result<void> {
      KOVRA_TRY_VOID(settle_pending_stores(*service, install.id, install.digest));
      return mend_install_stores(*service, install);
    });
    auto settled = co_await std::move(settling);
    if (settled) continue;
    logging::event(logging::Level::warn,
                   json::Object{{"event", "studio_stores_not_settled"},
                                {"install", install.id},
                                {"error", logging::redact(settled.error().message)}});
  }
  co_return ok();
}

// Unlike the two passes before it, this one stops at the first failure and returns it. That keeps
// reconcile_installs from reaching folders_pass, which removes markers and folders.
async::Task<Result<void>> kept_data_pass(Service service, Services services) {
  auto listing = installs(services);
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::move(listed).error();
  for (const auto& install : *listed) {
    auto restoring = restore_kept_data(services, service->root, install.studio_id, install.id);
    auto restored = co_await std::move(restoring);
    if (!restored) co_return std::move(restored).error();
  }
  co_return ok();
}

// An install's folder keeps the current package and the kept releases. A kept-data marker there
// outlived a kill between a first install's commit and the marker's removal: with the row the data
// is the install's own, and once an uninstall killed before its folder went had left the folder
// row-less, the marker would have the next start write empty settings over those it kept.
void tidy_install(const StudioService& service, const std::string& id, const std::string& digest,
                  const std::vector<std::string>& kept_releases) {
  // The releases folder is pruned to the digests given, compared without the package suffix. An
  // empty list would remove every release file, so the caller must pass a list it has really read.
  if (auto releases = releases_dir(service, id)) prune_dir_except(*releases, kept_releases);
  auto install_dir = join_component(service.root, id);
  if (!install_dir) return;
  std::error_code ec;
  // The result is not looked at: a missing marker is the usual case, and the iterator below sets
  // `ec` anew, so a failure here does not stop the package pruning.
  fs::remove(*install_dir / std::string(kKeptOriginMarker), ec);
  // A missing "packages" folder sets `ec` and the loop does not run; an error while stepping ends
  // it. What was not reached waits for the next start.
  for (auto it = fs::directory_iterator(*install_dir / "packages", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (displayed_text(it->path().filename().native()) != digest) remove_dir_best_effort(it->path());
  }
}

// Used where an entry is left in place on purpose. The path is made displayable and the error
// redacted before either reaches the log.
void warn_cleanup(const fs::path& path, std::string_view error) {
  logging::event(logging::Level::warn, json::Object{{"event", "studio_cleanup_deferred"},
                                                    {"path", displayed_text(path.native())},
                                                    {"error", logging::redact(error)}});
}

// The root's entries: name to whether it is a folder; `.staging` is removed first, silently.
Result<std::map<std::string, fs::path>> root_entries(const StudioService& service) {
  std::error_code ec;
  // Must come before the listing: a staging folder still there would be listed, match no install
  // and be handled as a leftover.
  fs::remove_all(staging_root(service), ec);
  std::map<std::string, fs::path> out;
  fs::directory_iterator it(service.root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    // The key is the displayed name, which is what install ids are compared with; the path keeps
    // the native bytes that file operations need.
    out.emplace(displayed_text(it->path().filename().native()), it->path());
  }
  // An error part way discards what was gathered, so folders_pass never works from half a listing.
  if (ec) return Error::coded("io", fd::error_text(service.root.string(), ec));
  return out;
}

// A folder without a row. One that took kept data and was never committed gives it back first;
// when that fails the folder stays for the next start. A stray file is someone else's and stays.
async::Task<void> remove_leftover(Service service, Services services, fs::path entry) {
  // The two optionals tell three cases apart: outer empty is not a folder, inner empty is a folder
  // that took no kept data, and a string is the origin its data must go back to.
  auto looking = async::run_blocking(services->blocking, [entry]() -> std::optional<std::optional<std::string>> {
    std::error_code ec;
    // The link itself is examined, not its target, so a symlink to a folder counts as "not a
    // folder" and is left alone.
    if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) return std::nullopt;
    return kept_origin(entry);
  });
  const auto folder = co_await std::move(looking);
  if (!folder) co_return warn_cleanup(entry, "not a folder");
  // The data must be back at its origin before the removal below, which would otherwise delete the
  // only copy this folder holds; hence the early return on failure.
  if (*folder) {
    auto returning = return_kept_data(services, service->root, **folder, entry.filename().native());
    auto returned = co_await std::move(returning);
    if (!returned) co_return warn_cleanup(entry, returned.error().message);
  }
  auto removing = async::run_blocking(services->blocking, [entry] { remove_dir_best_effort(entry); });
  co_await std::move(removing);
}

async::Task<Result<void>> folders_pass(Service service, Services services) {
  // A root that is missing, or is not itself a folder, leaves nothing to tidy, and the pass
  // succeeds.
  auto checking = async::run_blocking(services->blocking, [service] {
    std::error_code ec;
    return fs::symlink_status(service->root, ec).type() == fs::file_type::directory;
  });
  if (!co_await std::move(checking)) co_return ok();
  auto listing = installs(services);
  auto listed = co_await std::move(listing);
  // A failed read has to end the pass. Taken as an empty list, it would make every install's
  // folder a leftover and remove it.
  if (!listed) co_return std::move(listed).error();
  std::map<std::string, std::string> current;
  for (const auto& install : *listed) current.emplace(install.id, install.digest);
  auto reading = async::run_blocking(services->blocking, [service] { return root_entries(*service); });
  auto entries = co_await std::move(reading);
  if (!entries) co_return std::move(entries).error();
  for (const auto& [name, path] : *entries) {
    // This folder has no row of its own, so without the skip it would go to remove_leftover.
    if (name == kKeptFolder) continue;
    const auto install = current.find(name);
    if (install == current.end()) {
      auto removing = remove_leftover(service, services, path);
      co_await std::move(removing);
      continue;
    }
    auto job = [id = install->first](store::Store::Locked& store) { return list_releases(store.connection(), id); };
    auto reading_releases = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(job));
    auto releases = co_await std::move(reading_releases);
    // Here too a failed read must not pass for an empty list, since tidy_install would then prune
    // every release file of the install.
    if (!releases) co_return std::move(releases).error();
    std::vector<std::string> digests;
    for (const auto& release : *releases) digests.push_back(release.digest);
    auto tidying = async::run_blocking(services->blocking, [service, id = install->first, digest = install->second,
                                                            digests] { tidy_install(*service, id, digest, digests); });
    co_await std::move(tidying);
  }
  co_return ok();
}

}  // namespace

// Runs the four passes one after another, and an error returned by one keeps the later ones from
// starting. The folder pass has to be last: it deletes kept-data markers, old packages and folders
// without a row, which the earlier passes may still need. Failures of a single install in the
// store and skill passes are only logged and do not stop the chain.
async::Task<Result<void>> reconcile_installs(std::shared_ptr<StudioService> service,
                                             std::shared_ptr<services::RuntimeServices> services) {
  auto settling = stores_pass(service, services);
  auto settled = co_await std::move(settling);
  if (!settled) co_return std::move(settled).error();
  auto skills = skills_pass(service, services);
  auto skilled = co_await std::move(skills);
  if (!skilled) co_return std::move(skilled).error();
  auto kept = kept_data_pass(service, services);
  auto restored = co_await std::move(kept);
  if (!restored) co_return std::move(restored).error();
  // The last use of both pointers, so they are moved; the passes above had to copy them.
  auto folders = folders_pass(std::move(service), std::move(services));
  co_return co_await std::move(folders);
}

}  // namespace kovra::runtime::studios
