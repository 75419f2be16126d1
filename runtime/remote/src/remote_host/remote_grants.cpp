// The grant checks of the remote link. The comparison itself is the remote store's, which needs it
// for the scope checks of every run a remote command is behind.

#include "kovra/runtime/remote_host/remote_grants.hpp"

#include <utility>

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"
#include "kovra/runtime/store/remote_run_scopes.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::remote_host {

Result<json::Object> check_permissions(const json::Value& asked, const json::Value& grant) {
  KOVRA_TRY(json::Value within, store::remote::check_permissions(asked, grant));
  return std::move(within.as_object());
}

Result<void> record_admission(store::Store::Locked& store, std::string_view command_id, std::string_view fingerprint,
                              std::optional<std::int64_t> scope_revision) {
  auto& db = store.connection();
  // A savepoint, so that the receipt never stays without its scope whatever the caller's job does
  // with a failure.
  KOVRA_TRY_VOID(db.exec("SAVEPOINT admission"));
  Result<void> written = store::remote::insert_receipt(db, command_id, fingerprint);
  if (written && scope_revision) written = store::remote::insert_run_scope(db, command_id, *scope_revision);
  if (!written) (void)db.exec("ROLLBACK TO admission");
  if (auto released = db.exec("RELEASE admission"); !released && written) return std::move(released).error();
  return written;
}

Result<void> check_run_authority(store::Store::Locked& store, std::string_view run_id,
                                 const protocol::Permissions& request) {
  auto& db = store.connection();
  KOVRA_TRY(const auto origins, store::remote::run_origin(db, run_id));
  if (origins.empty()) return ok();
  const json::Value asked = protocol::record_value(request);
  for (const auto& command_id : origins) {
    KOVRA_TRY_VOID(store::remote::check_command_scope(db, command_id, asked));
  }
  return ok();
}

async::Task<Result<void>> check_run_remote_scope(std::shared_ptr<services::RuntimeServices> services,
                                                 std::string run_id, protocol::Permissions request) {
  auto check = [run_id = std::move(run_id), request = std::move(request)](store::Store::Locked& store) {
    return check_run_authority(store, run_id, request);
  };
  auto checking = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(check));
  co_return co_await std::move(checking);
}

}  // namespace kovra::runtime::remote_host
