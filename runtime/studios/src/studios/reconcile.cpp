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
#include "kovra/runtime/logging/redact.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/kept_data.hpp"
#include "kovra/runtime/studios/prune_dir.hpp"
#include "kovra/runtime/studios/release_registry.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/studio_package/parsing.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIntegrityFile = "integrity.json";
constexpr std::string_view kSourcePrefix = "studio-";

Result<std::vector<InstalledStudio>> installs(const std::shared_ptr<store::Jobs>& jobs) {
  return store::run_job_and_wait(jobs, store::JobKind::read,
                                 [](store::Store::Locked& store) { return list_installs(store.connection()); });
}

Result<std::vector<agent_skills::SkillRevision>> package_skills(const StudioService& service,
                                                                const InstalledStudio& install) {
  KOVRA_TRY(const fs::path dir, packages_dir(service, install.id, install.digest));
  std::ifstream in(dir / std::string(kIntegrityFile), std::ios::binary);
  if (!in) return Error("io", (dir / std::string(kIntegrityFile)).string() + ": cannot be read");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  KOVRA_TRY(auto integrity, studio_package::parse_integrity(text));
  return read_studio_skills(install.manifest, install.id, dir, integrity.files);
}

// One install's skills registered again; a failure only warns, the install stays as it is.
void register_again(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs,
                    const InstalledStudio& install) {
  auto registered = [&]() -> Result<void> {
    KOVRA_TRY(auto skills, package_skills(service, install));
    return store::run_job_and_wait(jobs, store::JobKind::transaction,
                                   [id = install.id, skills = std::move(skills)](store::Store::Locked& store) {
                                     return register_studio_skills(store.connection(), id, skills);
                                   });
  }();
  if (registered) return;
  logging::event(logging::Level::warn, json::Object{{"event", "studio_skills_unavailable"},
                                                    {"install", install.id},
                                                    {"error", logging::redact(registered.error().message)}});
}

// Every "studio-<id>" source of the desktop scope whose id is no install's.
Result<void> revoke_orphaned_skills(sqlite::Database& db, const std::set<std::string>& installed) {
  KOVRA_TRY(auto rows, agent_skills::sqlite::registry_rows(db, kStudioSkillScope));
  std::set<std::string> orphaned;
  for (const auto& row : rows) {
    const std::string& source = row.descriptor.source;
    if (!source.starts_with(kSourcePrefix)) continue;
    if (!installed.contains(source.substr(kSourcePrefix.size()))) orphaned.insert(source);
  }
  for (const auto& source : orphaned) {
    KOVRA_TRY_VOID(agent_skills::sqlite::revoke_source(db, kStudioSkillScope, source));
  }
  return ok();
}

Result<void> skills_pass(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs) {
  KOVRA_TRY(const auto listed, installs(jobs));
  std::set<std::string> ids;
  for (const auto& install : listed) {
    register_again(service, jobs, install);
    ids.insert(install.id);
  }
  return store::run_job_and_wait(jobs, store::JobKind::plain, [ids](store::Store::Locked& store) {
    return revoke_orphaned_skills(store.connection(), ids);
  });
}

Result<void> kept_data_pass(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs) {
  KOVRA_TRY(const auto listed, installs(jobs));
  for (const auto& install : listed) {
    KOVRA_TRY_VOID(restore_kept_data(service.root, jobs, install.studio_id, install.id));
  }
  return ok();
}

Result<std::vector<std::string>> release_digests(const std::shared_ptr<store::Jobs>& jobs, const std::string& id) {
  KOVRA_TRY(const auto releases,
            store::run_job_and_wait(jobs, store::JobKind::read, [id](store::Store::Locked& store) {
              return list_releases(store.connection(), id);
            }));
  std::vector<std::string> digests;
  for (const auto& release : releases) digests.push_back(release.digest);
  return digests;
}

// An install's folder keeps the current package and the kept releases.
Result<void> tidy_install(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs,
                          const std::string& id, const std::string& digest) {
  KOVRA_TRY(const auto digests, release_digests(jobs, id));
  KOVRA_TRY(const fs::path releases, releases_dir(service, id));
  prune_dir_except(releases, digests);
  KOVRA_TRY(const fs::path install_dir, join_component(service.root, id));
  std::error_code ec;
  for (auto it = fs::directory_iterator(install_dir / "packages", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    if (displayed_text(it->path().filename().native()) != digest) remove_dir_best_effort(it->path());
  }
  return ok();
}

// A folder without a row. One that took kept data and was never committed gives it back first;
// when that fails the folder stays for the next start.
void remove_leftover(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs, const fs::path& entry) {
  std::error_code ec;
  if (fs::symlink_status(entry, ec).type() != fs::file_type::directory) {
    // Only folders are Studio leftovers; a stray file is someone else's and stays.
    logging::event(logging::Level::warn, json::Object{{"event", "studio_cleanup_deferred"},
                                                      {"path", displayed_text(entry.native())},
                                                      {"error", "not a folder"}});
    return;
  }
  {
    if (auto studio_id = kept_origin(entry)) {
      auto returned = return_kept_data(service.root, jobs, *studio_id, entry.filename().native());
      if (!returned) {
        logging::event(logging::Level::warn, json::Object{{"event", "studio_cleanup_deferred"},
                                                          {"path", displayed_text(entry.native())},
                                                          {"error", logging::redact(returned.error().message)}});
        return;
      }
    }
  }
  remove_dir_best_effort(entry);
}

Result<void> folders_pass(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs) {
  std::error_code ec;
  if (fs::symlink_status(service.root, ec).type() != fs::file_type::directory) return ok();
  KOVRA_TRY(const auto listed, installs(jobs));
  std::map<std::string, std::string> current;
  for (const auto& install : listed) current.emplace(install.id, install.digest);
  fs::remove_all(staging_root(service), ec);
  fs::directory_iterator it(service.root, ec);
  if (ec) return Error("io", service.root.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("io", service.root.string() + ": " + ec.message());
    const std::string name = displayed_text(it->path().filename().native());
    if (name == kKeptFolder) continue;
    if (auto install = current.find(name); install != current.end()) {
      KOVRA_TRY_VOID(tidy_install(service, jobs, install->first, install->second));
      continue;
    }
    remove_leftover(service, jobs, it->path());
  }
  if (ec) return Error("io", service.root.string() + ": " + ec.message());
  return ok();
}

}  // namespace

Result<void> reconcile_installs(const StudioService& service, const std::shared_ptr<store::Jobs>& jobs) {
  KOVRA_TRY_VOID(skills_pass(service, jobs));
  KOVRA_TRY_VOID(kept_data_pass(service, jobs));
  return folders_pass(service, jobs);
}

}  // namespace kovra::runtime::studios
