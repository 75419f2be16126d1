// The grant checks of the remote link. The comparison itself is the remote store's, which needs it
// for the scope checks of every run a remote command is behind.

#include "kovra/runtime/remote_host/remote_grants.hpp"

#include <utility>

#include "kovra/runtime/protocol/params.hpp"
#include "kovra/runtime/store/remote_authority.hpp"
#include "kovra/runtime/store/remote_receipts.hpp"
#include "kovra/runtime/store/remote_run_scopes.hpp"
#include "kovra/runtime/store/savepoint.hpp"

namespace kovra::runtime::remote_host {

Result<json::Object> check_permissions(const json::Value& asked, const json::Value& grant) {
  KOVRA_TRY(json::Value within, store::remote::check_permissions(asked, grant));
  return std::move(within.as_object());
}

Result<void> record_admission(store::Store::Locked& store, std::string_view command_id, std::string_view fingerprint,
                              std::optional<std::int64_t> scope_revision) {
  // A savepoint, so that the receipt never stays without its scope whatever the caller's job does
  // with a failure.
  return store::savepoint(store, "admission", [&]() -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY_VOID(store::remote::insert_receipt(db, command_id, fingerprint));
    if (!scope_revision) return ok();
    return store::remote::insert_run_scope(db, command_id, *scope_revision);
  });
}

Result<void> check_run_authority(store::Store::Locked& store, std::string_view run_id,
                                 const protocol::Permissions& request) {
  return store::remote::check_run_authority(store.connection(), run_id, protocol::record_value(request));
}

}  // namespace kovra::runtime::remote_host
