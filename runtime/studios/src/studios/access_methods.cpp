// Folder grants, trust, developer mode and the page flag.

#include "kovra/runtime/studios/access_methods.hpp"

#include <mutex>
#include <utility>

#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/folder_choice.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"

namespace kovra::runtime::studios {
namespace {

using Services = std::shared_ptr<services::RuntimeServices>;

// The payload names the install and says that its access changed, but not which grant or flag, so
// grants, revocations and trust changes all send the same two members.
json::Object access_changed(const std::string& install_id) {
  json::Object data;
  data["id"] = install_id;
  data["access"] = true;
  return data;
}

// Under the operation lock: the claim of the core, the store change, then the core's disconnect
// and the event. A refusal or a store failure leaves the core running and nothing published.
template <typename Change>
async::Task<Result<void>> change_access(std::shared_ptr<StudioService> service, Services services,
                                        std::string install_id, Change change) {
  // `held` lives until the coroutine ends, so the event goes out under the lock as well, and two
  // access changes publish in the order in which they were stored.
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  auto jobs = services::store_jobs(*services);
  {
    // A start that read the old rules either finished before this (and is cut off below) or
    // reads the new ones: starts hold the same lock, which the claim takes; no run's call begins
    // under the old rules past the claim.
    auto claiming = claim_core(service, services, install_id, std::nullopt);
    auto claim = co_await std::move(claiming);
    if (!claim) co_return std::move(claim).error();
    // The change runs as one transaction job. It must finish before the disconnect below: a core
    // cut off first could be refused its new rules by a failing store and would have been stopped
    // for nothing.
    auto storing = store::run_job(jobs, store::JobKind::transaction, std::move(change));
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::move(stored).error();
    // The claim is still in scope here, so no start can slip in between the stored change and the
    // disconnect. The claim ends with this block, before the event is published. A service made
    // without MCP has no catalog to disconnect from.
    if (service->mcp) disconnect_core(*service, install_id);
  }
  auto publishing = publish_studio_event(std::move(jobs), kStudioChanged, access_changed(install_id));
  co_await std::move(publishing);
  co_return ok();
}

// The last component of a canonical path; the root has none of its own.
std::string folder_name(const std::string& path) {
  // For "/home/docs" the last slash is at 5 and the name is "docs"; for "/" the result is empty. A
  // text without a slash is returned whole.
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Keys are compared exactly, against the manifest of the installed version, so a grant can't be
// stored for a folder the Studio never asked for.
bool declares_folder(const InstalledStudio& install, const std::string& key) {
  for (const auto& folder : install.manifest.permissions.folders) {
    if (folder.key == key) return true;
  }
  return false;
}

}  // namespace

// The install, the key and the chosen folder are all checked before `change_access` is entered, so
// a refused choice never claims or disconnects a running core.
async::Task<Result<json::Value>> grant_folder(std::shared_ptr<StudioService> service, Services services,
                                              host_contract::StudioFolderGrant params) {
  auto reading = require_install(services, params.id);
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  if (!declares_folder(*install, params.key)) co_return Error::coded("studio_folder_unknown");
  const auto root = service->root;
  // The root is <data>/studios, so its parent is the whole data folder: with a root of /d/studios,
  // the check is given /d to protect, not just the Studios part. A root without a parent stands
  // for itself.
  const auto protected_dir = root.has_parent_path() ? root.parent_path() : root;
  // The check looks at the file system, so it runs on the blocking pool and not on the thread that
  // resumes coroutines. The lambda holds its own copies of both paths.
  auto choosing = async::run_blocking(services->blocking, [chosen = params.path, protected_dir] {
    return check_folder_choice(chosen, protected_dir, home_folder());
  });
  auto canonical = co_await std::move(choosing);
  if (!canonical) co_return std::move(canonical).error();
  // What is stored is the canonical path from the check, not the text the request sent. It is
  // copied because the reply below still needs it.
  auto change = [id = params.id, key = params.key, path = *canonical](store::Store::Locked& store) {
    return store::studio_access::grant_folder(store.connection(), id, key, path);
  };
  auto changing = change_access(service, services, params.id, std::move(change));
  if (auto changed = co_await std::move(changing); !changed) co_return std::move(changed).error();
  json::Object reply;
  reply["key"] = params.key;
  reply["path"] = *canonical;
  reply["name"] = folder_name(*canonical);
  co_return json::Value(std::move(reply));
}

// Unlike a grant, a revocation does not ask whether the manifest declares the key, so a grant
// stays revocable after a version that no longer lists its folder was installed.
async::Task<Result<json::Value>> revoke_folder(std::shared_ptr<StudioService> service, Services services,
                                               protocol::StudioFolderParams params) {
  auto reading = require_install(services, params.id);
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  auto change = [id = params.id, key = params.key](store::Store::Locked& store) -> Result<void> {
    // Just a failure is passed on; any value the store call gives on success is dropped, and the
    // reply reads `revoked: true`.
    KOVRA_TRY_VOID(store::studio_access::revoke_folder(store.connection(), id, key));
    return ok();
  };
  auto changing = change_access(service, services, params.id, std::move(change));
  if (auto changed = co_await std::move(changing); !changed) co_return std::move(changed).error();
  json::Object reply;
  reply["revoked"] = true;
  co_return json::Value(std::move(reply));
}

// Trust is stored as the digest of the installed package, not as a plain flag, so it names the
// exact package the person accepted. A Studio without a core is refused, as there is nothing to
// trust.
async::Task<Result<json::Value>> set_trust(std::shared_ptr<StudioService> service, Services services,
                                           protocol::StudioTrustParams params) {
  auto reading = require_install(services, params.id);
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  if (!install->manifest.core) co_return Error::coded("studio_has_no_core");
  // Left empty when trust is withdrawn; the same store call then receives no digest.
  std::optional<std::string> digest;
  if (params.trusted) digest = install->digest;
  auto change = [id = params.id, digest](store::Store::Locked& store) {
    return store::studio_access::set_trust(store.connection(), id, digest);
  };
  auto changing = change_access(service, services, params.id, std::move(change));
  if (auto changed = co_await std::move(changing); !changed) co_return std::move(changed).error();
  json::Object reply;
  reply["trusted"] = params.trusted;
  co_return json::Value(std::move(reply));
}

// This concerns all installs, so it holds the core start lock directly instead of claiming one
// core as `change_access` does. The install lock is taken first in both, and that order must stay
// the same or the two could wait on each other forever.
async::Task<Result<json::Value>> set_developer_mode(std::shared_ptr<StudioService> service, Services services,
                                                    protocol::StudioDeveloperParams params) {
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  auto jobs = services::store_jobs(*services);
  const bool enabled = params.enabled;
  auto starting = service->core_start_lock.hold();
  // Held to the end of the coroutine: a core started between the stored setting and the
  // disconnects below would otherwise have been let in under the old setting.
  auto no_start = co_await std::move(starting);
  auto storing = store::run_job(jobs, store::JobKind::transaction, [enabled](store::Store::Locked& store) {
    return store::studio_access::set_developer_mode(store.connection(), enabled);
  });
  if (auto stored = co_await std::move(storing); !stored) co_return std::move(stored).error();
  // Switching the mode on takes no permission away, so the running cores are left alone.
  if (!enabled) {
    auto listing = store::run_job(jobs, store::JobKind::read,
                                  [](store::Store::Locked& store) { return list_installs(store.connection()); });
    auto installs = co_await std::move(listing);
    if (!installs) co_return std::move(installs).error();
    // Cut off even during a call: developer mode was what let some of these cores run at all.
    if (service->mcp) {
      // A plain mutex, so nothing may be awaited inside this scope; the list of installs was read
      // beforehand for that reason. An install's skill source is also its core's server name in
      // the catalog.
      std::lock_guard guard(service->mcp->catalog_lock);
      for (const auto& install : *installs) service->mcp->catalog.disconnect_now(studio_skill_source(install.id));
    }
  }
  json::Object data;
  data["developer_mode"] = enabled;
  // The event and the reply carry the same object, so it is copied here and moved into the reply
  // afterwards.
  auto publishing = publish_studio_event(std::move(jobs), kStudioChanged, data);
  co_await std::move(publishing);
  co_return json::Value(std::move(data));
}

// Changes memory alone: no store job, no event and no await, which is why a plain lock guard is
// enough.
json::Value set_page(StudioService& service, const host_contract::StudioPage& params) {
  auto& table = service.core_usage;
  const auto now = services::studio::Clock::now();
  std::lock_guard guard(table.lock());
  auto& usage = table.at(params.id, now);
  usage.page_open = params.open;
  // Set on closing as well as on opening, so the idle time of a core is counted from the moment
  // its page closed and not from when it was opened.
  usage.last_use = now;
  return json::Object{};
}

}  // namespace kovra::runtime::studios
