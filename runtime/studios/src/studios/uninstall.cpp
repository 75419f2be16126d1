// Uninstalling a Studio.

#include "kovra/runtime/studios/uninstall.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <cstring>
#include <optional>
#include <filesystem>
#include <utility>
#include <vector>

#include "kovra/base/fd.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/mcp/mcp_service.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "kovra/runtime/store/studio_connections.hpp"
#include "kovra/runtime/store/studio_installs.hpp"
#include "kovra/runtime/studios/core_replacement.hpp"
#include "kovra/runtime/studios/core_usage.hpp"
#include "kovra/runtime/studios/install_lookup.hpp"
#include "kovra/runtime/studios/install_registry.hpp"
#include "kovra/runtime/studios/kept_data.hpp"
#include "kovra/runtime/studios/set_settings.hpp"
#include "kovra/runtime/studios/settings_store.hpp"
#include "kovra/runtime/studios/staging.hpp"
#include "kovra/runtime/studios/studio_events.hpp"
#include "kovra/runtime/studios/studio_paths.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"
#include "kovra/studio_connections/secrets.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// The core goes, and with it any OAuth sign-in of the install that is waiting.
void forget_core(StudioService& service, const std::string& install_id) {
  if (service.mcp) disconnect_core(service, install_id);
  service.cancel_pending_authorization(install_id);
}

// The folders moved into the kept folder, to be moved back when the uninstall fails before the
// install row went.
struct Moved {
  fs::path install_dir;
  fs::path kept;
  std::vector<std::string> names;
};

void move_back(const Moved& moved) {
  for (const auto& name : moved.names) {
    std::error_code ec;
    fs::rename(moved.kept / name, moved.install_dir / name, ec);
    if (ec) {
      logging::event(logging::Level::warn, json::Object{{"event", "studio_kept_data_not_returned"},
                                                        {"folder", (moved.kept / name).string()},
                                                        {"detail", ec.message()}});
    }
  }
}

// Steps of keeping the data: the kept folder made afresh, `data` and `backups` moved into it.
// A failure here moves back what already moved.
Result<Moved> move_data_aside(const StudioService& service, const std::string& install_id,
                              const std::string& studio_id) {
  KOVRA_TRY(const fs::path install_dir, join_component(service.root, install_id));
  KOVRA_TRY(const fs::path kept, kept_dir(service, studio_id));
  std::error_code ec;
  // While the Studio is installed its kept folder holds what an uninstall killed after its moves
  // left there, when no start could give it back yet: the install takes back the folders it lacks
  // before the kept folder is made afresh, or the person's data would go with it.
  if (fs::symlink_status(kept, ec).type() == fs::file_type::directory) {
    KOVRA_TRY_VOID(move_kept_folders(kept, install_dir));
  }
  fs::remove_all(kept, ec);
  if (ec) return Error::coded("io", fd::error_text(kept.string(), ec));
  KOVRA_TRY_VOID(ensure_private_dir(service.root / std::string(kKeptFolder)));
  KOVRA_TRY_VOID(ensure_private_dir(kept));
  Moved moved{install_dir, kept, {}};
  for (const auto name : kKeptFolders) {
    const fs::path from = install_dir / std::string(name);
    if (fs::symlink_status(from, ec).type() == fs::file_type::not_found) continue;
    fs::rename(from, kept / std::string(name), ec);
    if (ec) {
      move_back(moved);
      return Error::coded("io", fd::error_text(from.string(), ec));
    }
    moved.names.emplace_back(name);
  }
  return moved;
}

async::Task<void> put_back(async::Executor pool, std::optional<Moved> moved) {
  if (!moved) co_return;
  auto returning = async::run_blocking(std::move(pool), [m = std::move(*moved)] { move_back(m); });
  co_await std::move(returning);
}

Result<void> delete_rows(sqlite::Database& db, const std::string& install_id) {
  KOVRA_TRY_VOID(store::studio_installs::remove(db, install_id));
  KOVRA_TRY_VOID(studios::delete_settings(db, install_id));
  KOVRA_TRY_VOID(store::studio_access::forget_install(db, install_id));
  KOVRA_TRY_VOID(store::studio_installs::remove_releases(db, install_id));
  return store::studio_connections::delete_all_configured(db, install_id);
}

async::Task<Result<void>> clear_secrets(std::shared_ptr<mcp::McpService> vault, const InstalledStudio& install) {
  for (const auto& connection : install.manifest.connections) {
    if (!vault) co_return Error::coded("mcp_vault_unavailable");
    auto clearing = mcp::vault_call(vault, "studio.clear",
                                    studio_connections::secret_name(install.id, connection.key()), nullptr);
    auto cleared = co_await std::move(clearing);
    if (!cleared) co_return std::move(cleared).error();
  }
  co_return ok();
}

}  // namespace

async::Task<Result<json::Value>> uninstall_studio(std::shared_ptr<StudioService> service,
                                                  std::shared_ptr<services::RuntimeServices> services,
                                                  std::string install_id, bool keep_data) {
  auto holding = service->install_lock.hold();
  auto held = co_await std::move(holding);
  auto jobs = services::store_jobs(*services);

  auto reading = require_install(services, install_id);
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  // Until the row is gone no core starts from it and writes the data being moved, and no run's
  // call begins.
  auto claiming = claim_core(service, services, install_id, std::nullopt);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return std::move(claim).error();
  forget_core(*service, install_id);
  auto clearing = clear_secrets(service->mcp, *install);
  auto cleared = co_await std::move(clearing);
  if (!cleared) co_return std::move(cleared).error();

  std::optional<Moved> moved;
  if (keep_data) {
    auto moving = async::run_blocking(services->blocking, [service, install_id, studio_id = install->studio_id] {
      return move_data_aside(*service, install_id, studio_id);
    });
    auto aside = co_await std::move(moving);
    if (!aside) co_return std::move(aside).error();
    moved = std::move(aside).value();
  }
  // From here until the row is deleted, a failure puts the moved folders back.
  if (moved) {
    auto settings_job = [install_id](store::Store::Locked& store) {
      return studios::load_settings(store.connection(), install_id);
    };
    auto loading = store::run_job(jobs, store::JobKind::read, std::move(settings_job));
    auto stored = co_await std::move(loading);
    Result<void> written = stored ? Result<void>(ok()) : Result<void>(stored.error());
    if (stored) {
      auto writing = async::run_blocking(services->blocking, [file = moved->kept / std::string(kKeptSettingsFile),
                                                              text = studios::kept_settings_text(*stored)] {
        return write_private_file(file, text);
      });
      written = co_await std::move(writing);
    }
    if (!written) {
      auto undoing = put_back(services->blocking, moved);
      co_await std::move(undoing);
      co_return std::move(written).error();
    }
  }

  auto delete_job = [install_id](store::Store::Locked& store) { return delete_rows(store.connection(), install_id); };
  auto deleting = store::run_job(jobs, store::JobKind::transaction, std::move(delete_job));
  auto deleted = co_await std::move(deleting);
  if (!deleted) {
    auto undoing = put_back(services->blocking, moved);
    co_await std::move(undoing);
    co_return std::move(deleted).error();
  }
  // Revoking commits on its own; with the row gone, the start-up pass withdraws what a failure
  // here leaves.
  auto revoke_job = [install_id](store::Store::Locked& store) {
    return revoke_studio_skills(store.connection(), install_id);
  };
  auto revoking = store::run_job(jobs, store::JobKind::plain, std::move(revoke_job));
  auto revoked = co_await std::move(revoking);
  if (!revoked) co_return std::move(revoked).error();

  {
    std::lock_guard selection(service->selections_lock);
    service->selections.erase(install_id);
  }
  auto removing = async::run_blocking(services->blocking, [service, install_id] {
    if (auto dir = join_component(service->root, install_id)) remove_dir_best_effort(*dir);
  });
  co_await std::move(removing);
  auto publishing =
      publish_studio_event(jobs, kStudioChanged, json::Object{{"id", install_id}, {"removed", true}});
  co_await std::move(publishing);
  json::Object reply;
  reply["removed"] = true;
  reply["kept_data"] = keep_data;
  co_return json::Value(std::move(reply));
}

}  // namespace kovra::runtime::studios
