// The grant checks of the remote link. The comparison itself is the remote store's, which needs it
// for the scope checks of every run a remote command is behind.

#include "kovra/runtime/remote_host/remote_grants.hpp"

#include <utility>

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"
#include "kovra/runtime/store/remote_run_scopes.hpp"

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
  return store::remote::check_run_authority(store.connection(), run_id, protocol::record_value(request));
}

}  // namespace kovra::runtime::remote_host
