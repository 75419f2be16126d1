// Starting a Studio core.

#include "kovra/runtime/studios/core_start.hpp"

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/core_command.hpp"
#include "kovra/runtime/studios/core_exits.hpp"
#include "kovra/runtime/studios/core_restarts.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/studio_package/installed.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/tools_mcp/connection.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;
using Services = std::shared_ptr<services::RuntimeServices>;

// What the start reads under one hold of the state database.
struct StartFacts {
  InstalledStudio install;
  // Only folders that the manifest declares and that have a matching grant, as
  // core_folder_grants() works them out.
  std::vector<mcp::FolderGrant> folders;
};

// A worker core passes without a recorded digest. Any other kind passes only when the recorded
// digest equals the installed one, so a decision made for one package content does not carry over
// to a package with another digest.
bool is_trusted(const InstalledStudio& install, const std::optional<std::string>& trusted) {
  const auto& core = install.manifest.core;
  if (core && core->kind == studio_contract::StudioCoreKind::worker) return true;
  return trusted && *trusted == install.digest;
}

Result<StartFacts> read_facts(sqlite::Database& db, const std::string& install_id) {
  KOVRA_TRY(auto found, get_install(db, install_id));
  if (!found) return not_installed();
  KOVRA_TRY(const auto trusted, store::studio_access::trusted_digest(db, install_id));
  // Developer mode is read only when the digest check fails, and it is the one way past that
  // failure.
  if (!is_trusted(*found, trusted)) {
    KOVRA_TRY(const bool developer, store::studio_access::developer_mode(db));
    if (!developer) return Error::coded("studio_core_untrusted");
  }
  KOVRA_TRY(const auto granted, store::studio_access::granted_folders(db, install_id));
  // The grants are worked out before `*found` is moved into the result, because they are read from
  // its manifest.
  auto folders = core_folder_grants(found->manifest, granted);
  return StartFacts{std::move(*found), std::move(folders)};
}

// Entries of an unexpected shape are skipped, and a listing that is not an array counts as not
// connected. Being listed is not enough: the status must be exactly "connected".
bool is_connected(const json::Value& listing, const std::string& server) {
  const auto* entries = listing.if_array();
  if (entries == nullptr) return false;
  for (const auto& entry : *entries) {
    const auto* object = entry.if_object();
    if (object == nullptr) continue;
    const auto* id = object->if_contains("id");
    const auto* status = object->if_contains("status");
    if (id != nullptr && id->is_string() && id->as_string() == server && status != nullptr && status->is_string() &&
        status->as_string() == "connected") {
      return true;
    }
  }
  return false;
}

// The catalog lock covers just this look and is free again on return, so the answer holds for
// longer only because start_core() keeps core starts out with its own lock.
bool connected_now(mcp::McpService& mcp, const std::string& server) {
  std::lock_guard guard(mcp.catalog_lock);
  return is_connected(mcp.catalog.list(), server);
}

// Steps on the file system, in this order: the entry for this platform, the worker, the
// entry re-proved against the installed integrity record, the private data folder, the day's
// backups, then the command. Nothing has been spawned when any of them fails.
Result<CoreCommand> prepare_command(const StudioService& service, const StartFacts& facts) {
  const auto& install = facts.install;
  // start_core() has already refused an install without a core, which makes this dereference
  // valid; another caller would have to check first.
  const auto& core = *install.manifest.core;
  KOVRA_TRY(const fs::path package, packages_dir(service, install.id, install.digest));
  const std::string entry = core.entry_for(studio_contract::current_platform_key());
  std::error_code ec;
  // A missing file, something other than a regular file and a failed file query all end in the
  // same error.
  if (!fs::is_regular_file(package / entry, ec) || ec) return Error::coded("studio_core_platform_missing");
  std::optional<fs::path> worker;
  if (core.kind == studio_contract::StudioCoreKind::worker) {
    KOVRA_TRY(auto found, worker_path());
    // The worker path stays unset for the other core kinds, and is passed on that way in the
    // launch data.
    worker = std::move(found);
  }
  KOVRA_TRY_VOID(studio_package::verify_installed_file(package, install.digest, entry));
  KOVRA_TRY(const fs::path data, data_dir(service, install.id));
  KOVRA_TRY_VOID(ensure_private_dir(data));
  KOVRA_TRY(const fs::path backups, backups_dir(service, install.id));
  // Done before the launch, so the day's backup is made before the new process can change the
  // stores. A failed backup stops the start.
  KOVRA_TRY_VOID(studio_stores::daily_backups(install.manifest.stores, data, backups));

  CoreLaunch launch;
  launch.install_id = install.id;
  launch.package_dir = package;
  launch.data_dir = data;
  launch.entry = entry;
  launch.stores = install.manifest.stores;
  for (const auto& folder : facts.folders) launch.folders.push_back({folder.name, folder.path, folder.flag});
  launch.connections = install.manifest.connections;
  launch.worker = std::move(worker);
  return core_command(launch);
}

// The id is the one connected_now() and disconnect_core() look for in the catalog, so it has to
// come from studio_skill_source(). The package digest serves as the revision, and the core runs
// with its data folder as working directory.
tools_mcp::ConnectionConfig connection_config(const std::string& server, std::string name, const std::string& digest,
                                              CoreCommand command, const fs::path& data) {
  tools_mcp::ConnectionConfig config;
  config.id = server;
  config.name = std::move(name);
  config.revision = digest;
  tools_mcp::TransportConfig::Stdio stdio;
  stdio.command = std::move(command.program);
  stdio.args = std::move(command.args);
  stdio.cwd = displayed_text(data.native());
  config.transport.value = std::move(stdio);
  config.enabled = true;
  return config;
}

// The connected core's session, or the failure. A connection that could not be made counts
// toward the core's restart back-off; one refused before anything was launched does not.
async::Task<Result<std::shared_ptr<tools_mcp::Session>>> connect_core(std::shared_ptr<StudioService> studios,
                                                                      tools_mcp::ConnectionConfig config,
                                                                      std::string install_id) {
  auto& mcp = *studios->mcp;
  // The lambda limits the catalog lock to these two calls. It must be released before the co_await
  // below, or the lock would stay held while the coroutine is suspended. trust() also has to come
  // before begin_connect(), since it reads the id from `config` before that is moved away.
  auto attempt = [&] {
    std::lock_guard guard(mcp.catalog_lock);
    mcp.catalog.trust(config.id);
    return mcp.catalog.begin_connect(std::move(config));
  }();
  if (!attempt) co_return std::move(attempt).error();
  const auto clock = async::steady_clock(co_await boost::asio::this_coro::executor);
  auto connecting = tools_mcp::connect(std::move(*attempt), tools_mcp::ResolvedSecrets{}, async::CancellationToken(),
                                       clock);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    // This uses failed() and not ended(): no start has been recorded yet, and ended() would take
    // that as a new streak and put the count back to 1 each time, so the back-off would never
    // grow.
    studios->core_restarts.failed(install_id, CoreRestarts::Clock::now());
    co_return std::move(connected).error();
  }
  // The session pointer is copied out first, because finish_connect() takes the connection by
  // move.
  auto session = connected->binding->session;
  std::lock_guard guard(mcp.catalog_lock);
  auto finished = mcp.catalog.finish_connect(std::move(*connected));
  if (!finished) co_return std::move(finished).error();
  co_return session;
}

// Sets last_use at the start itself, so the usage entry carries a fresh time even before a first
// call comes in.
void stamp_use(StudioService& service, const std::string& install_id) {
  auto& table = service.core_usage;
  const auto now = services::studio::Clock::now();
  std::lock_guard guard(table.lock());
  table.at(install_id, now).last_use = now;
}

json::Object started_event(const std::string& install_id) {
  json::Object data;
  data["id"] = install_id;
  data["running"] = true;
  return data;
}

}  // namespace

// Goes through the manifest's folders and not through the grants. With grants for "docs" and
// "pics" and a manifest that declares only "docs", "pics" is dropped. A declared folder for which
// granted_folder() finds nothing is left out, and the result follows the manifest's order.
std::vector<mcp::FolderGrant> core_folder_grants(const studio_contract::StudioManifest& manifest,
                                                 const std::vector<std::pair<std::string, std::string>>& granted) {
  std::vector<mcp::FolderBinding> bindings;
  bindings.reserve(granted.size());
  for (const auto& [key, path] : granted) bindings.push_back({key, path});
  std::vector<mcp::FolderGrant> out;
  for (const auto& folder : manifest.permissions.folders) {
    // Write access comes from the manifest's declaration; the stored grant supplies only the key
    // and the path.
    const mcp::DeclaredFolder declared{folder.key, folder.access == studio_contract::StudioFolderAccess::read_write};
    if (auto grant = mcp::granted_folder(bindings, declared)) out.push_back(std::move(*grant));
  }
  return out;
}

// On success the caller receives the start lock still held, both when the core was already
// connected and when it was started here, and so decides how long other starts stay out. On an
// error the guard dies with the coroutine and the lock is free again.
async::Task<Result<async::AsyncMutex::Guard>> start_core(std::shared_ptr<StudioService> service, Services services,
                                                         std::string install_id) {
  if (!service->mcp) co_return Error::coded("studio_core_unavailable");
  const std::string server = studio_skill_source(install_id);
  // Taken before the first read, so of two starts of the same core the second waits, then finds it
  // connected and returns without launching another. The lock belongs to the service, so starts of
  // different Studios also wait for each other.
  auto holding = service->core_start_lock.hold();
  auto held = co_await std::move(holding);
  auto jobs = services::store_jobs(*services);

  auto reading = store::run_job(jobs, store::JobKind::read, [install_id](store::Store::Locked& store) {
    return read_facts(store.connection(), install_id);
  });
  auto facts = co_await std::move(reading);
  if (!facts) co_return std::move(facts).error();
  if (!facts->install.manifest.core) co_return Error::coded("studio_has_no_core");
  // A core that died is still listed until its end is seen to: it is gone, and starts again.
  auto forgetting = forget_ended_core(service, services, install_id);
  co_await std::move(forgetting);
  if (connected_now(*service->mcp, server)) co_return std::move(held);
  // Asked only after the connected check, so a running core is handed back whatever its failure
  // record says.
  if (const auto wait = service->core_restarts.wait(install_id, CoreRestarts::Clock::now());
      wait > CoreRestarts::Clock::duration::zero()) {
    auto environment = store::run_job(jobs, store::JobKind::read, [](store::Store::Locked& store) {
      return studios::load_environment(store.connection());
    });
    auto shown = co_await std::move(environment);
    // The environment is read here just to choose the message's language. If that read fails, the
    // Vietnamese text is used and the caller still gets the back-off error.
    co_return core_unstable(wait, shown && shown->locale == protocol::StudioLocale::en);
  }

  // The file work runs on the blocking pool, away from the coroutine's executor. The lambda has
  // its own copy of the facts, because the manifest and digest are needed again below, and its own
  // reference to the service.
  auto preparing = async::run_blocking(services->blocking, [service, facts = *facts] {
    return prepare_command(*service, facts);
  });
  auto command = co_await std::move(preparing);
  if (!command) co_return std::move(command).error();

  auto environment = store::run_job(jobs, store::JobKind::read, [](store::Store::Locked& store) {
    return studios::load_environment(store.connection());
  });
  auto shown = co_await std::move(environment);
  // Unlike in the back-off case above, a failed read ends the start here, still before any process
  // is launched.
  if (!shown) co_return std::move(shown).error();
  const bool english = shown->locale == protocol::StudioLocale::en;
  auto data = data_dir(*service, install_id);
  if (!data) co_return std::move(data).error();
  auto config = connection_config(server, studio_contract::localized_text(facts->install.manifest, english),
                                  facts->install.digest, std::move(*command), *data);

  auto connecting = connect_core(service, std::move(config), install_id);
  auto session = co_await std::move(connecting);
  if (!session) co_return std::move(session).error();
  // The start is recorded before the exit watch is set up, because ended() treats an end without a
  // recorded start as a new streak. A core that dies at once would then lose its earlier failures.
  service->core_restarts.started(install_id, CoreRestarts::Clock::now());
  watch_core_exit(service, services, install_id, **session);
  stamp_use(*service, install_id);
  // Published last, when the session is up, its exit is watched and its use is stamped.
  auto publishing = publish_studio_event(std::move(jobs), kStudioCoreChanged, started_event(install_id));
  co_await std::move(publishing);
  co_return std::move(held);
}

}  // namespace kovra::runtime::studios
