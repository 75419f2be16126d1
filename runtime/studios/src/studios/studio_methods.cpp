// The Studio methods but the life-cycle ones: each decodes its record, then hands it to the
// operation that carries it out.

#include "kovra/runtime/studios/studio_methods.hpp"

#include <utility>

#include "kovra/runtime/studios/access_methods.hpp"
#include "kovra/runtime/studios/backup_methods.hpp"
#include "kovra/runtime/studios/connection_methods.hpp"
#include "kovra/runtime/studios/core_methods.hpp"
#include "kovra/runtime/studios/github_check.hpp"
#include "kovra/runtime/studios/install_methods.hpp"
#include "kovra/runtime/studios/oauth_methods.hpp"
#include "kovra/runtime/studios/package_inspect.hpp"
#include "kovra/runtime/studios/preview_waiters.hpp"
#include "kovra/runtime/studios/release_versions.hpp"
#include "kovra/runtime/studios/studio_service.hpp"
#include "kovra/runtime/studios/version_restore.hpp"
#include "method_params.hpp"

namespace kovra::runtime::studios::methods {

// Binds each Studio request to three things: the record its params must decode to, the Params kind
// that selects the decoder, and the operation that answers. Most handlers only name these as
// template arguments, with `whole` for an operation on the full record and `fields` for one that
// takes the listed members. The handlers for previews, pages and context are coroutines written
// out here; they use the service alone and leave the shared services unnamed. The record type and
// the Params kind are written side by side and must agree, since the kind alone picks the type
// that decode_params produces.
Reply package_inspect(Service service, Services services, json::Value params) {
  return fields<host_contract::StudioInstall, Params::install, inspect_package, &host_contract::StudioInstall::path>(
      std::move(service), std::move(services), std::move(params));
}

// Listing and creating backups both take the id record and differ only in the operation, so a
// change to that record's decoding reaches both, along with the other handlers that use
// Params::id.
Reply backups(Service service, Services services, json::Value params) {
  return whole<protocol::StudioIdParams, Params::id, list_install_backups>(
      std::move(service), std::move(services), std::move(params));
}

Reply backup_create(Service service, Services services, json::Value params) {
  return whole<protocol::StudioIdParams, Params::id, create_install_backups>(
      std::move(service), std::move(services), std::move(params));
}

// Restoring has a record of its own, because the id alone doesn't say what to put back.
Reply backup_restore(Service service, Services services, json::Value params) {
  return whole<protocol::StudioRestoreParams, Params::restore, restore_install_backup>(
      std::move(service), std::move(services), std::move(params));
}

// Reads the same record as package_inspect and takes the same path member from it, so one set of
// params can be inspected first and then installed.
Reply package_install(Service service, Services services, json::Value params) {
  return fields<host_contract::StudioInstall, Params::install, install_package_file,
                &host_contract::StudioInstall::path>(
      std::move(service), std::move(services), std::move(params));
}

// Only the plan member goes on to the operation; anything else the record holds stops here.
Reply plan_install(Service service, Services services, json::Value params) {
  return fields<protocol::StudioPlanInstall, Params::plan_install, install_plan, &protocol::StudioPlanInstall::plan>(
      std::move(service), std::move(services), std::move(params));
}

Reply versions(Service service, Services services, json::Value params) {
  return fields<protocol::StudioIdParams, Params::id, list_versions, &protocol::StudioIdParams::id>(
      std::move(service), std::move(services), std::move(params));
}

// The members are listed in the order restore_version receives them, id and then seq, so
// reordering them here changes which argument gets which value.
Reply version_restore(Service service, Services services, json::Value params) {
  return fields<protocol::StudioVersionRestoreParams, Params::version_restore, restore_version,
                &protocol::StudioVersionRestoreParams::id, &protocol::StudioVersionRestoreParams::seq>(
      std::move(service), std::move(services), std::move(params));
}

Reply package_resolve(Service service, Services services, json::Value params) {
  return fields<host_contract::StudioRef, Params::ref, resolve_package, &host_contract::StudioRef::id>(
      std::move(service), std::move(services), std::move(params));
}

Reply folder_grant(Service service, Services services, json::Value params) {
  return whole<host_contract::StudioFolderGrant, Params::folder_grant, grant_folder>(
      std::move(service), std::move(services), std::move(params));
}

Reply folder_revoke(Service service, Services services, json::Value params) {
  return whole<protocol::StudioFolderParams, Params::folder, revoke_folder>(
      std::move(service), std::move(services), std::move(params));
}

Reply trust_set(Service service, Services services, json::Value params) {
  return whole<protocol::StudioTrustParams, Params::trust, set_trust>(
      std::move(service), std::move(services), std::move(params));
}

Reply developer_set(Service service, Services services, json::Value params) {
  return whole<protocol::StudioDeveloperParams, Params::developer, set_developer_mode>(
      std::move(service), std::move(services), std::move(params));
}

// A coroutine that holds the service by value, so the object behind *service stays with the frame
// until the reply is made.
Reply preview_resolve(Service service, Services, json::Value params) {
  auto answer = read_params<host_contract::StudioPreviewResolve>(Params::preview_resolve, params);
  // Params that don't decode end here with the decoder's error, before any waiter is looked for.
  if (!answer) co_return std::move(answer).error();
  // The operation gets the raw params along with the nonce, not the decoded record: decoding
  // serves to check the shape and to read the nonce. The params can be moved only now, as the
  // decoder read them above.
  co_return resolve_preview(*service, answer->nonce, std::move(params));
}

// Like preview_resolve, it replies with the decoding error before the service is touched, so bad
// params leave the stored page as it was.
Reply page_set(Service service, Services, json::Value params) {
  auto page = read_params<host_contract::StudioPage>(Params::page, params);
  if (!page) co_return std::move(page).error();
  co_return set_page(*service, *page);
}

Reply context_set(Service service, Services, json::Value params) {
  auto context = read_params<host_contract::StudioContextSet>(Params::context_set, params);
  if (!context) co_return std::move(context).error();
  // The decoded context is moved into the service, so it must not be read after this call.
  co_return set_context(*service, std::move(*context));
}

Reply tools(Service service, Services services, json::Value params) {
  return whole<protocol::StudioIdParams, Params::id, list_core_tools>(
      std::move(service), std::move(services), std::move(params));
}

// The whole invoke record is handed over, so a member added to it reaches invoke_core_action
// without a change here.
Reply core_invoke(Service service, Services services, json::Value params) {
  return whole<host_contract::StudioInvoke, Params::invoke, invoke_core_action>(
      std::move(service), std::move(services), std::move(params));
}

Reply connection_authorize(Service service, Services services, json::Value params) {
  return whole<protocol::StudioConnectionAuthorize, Params::connection_authorize, authorize_connection>(
      std::move(service), std::move(services), std::move(params));
}

// Completing, setting and clearing a connection share one record and one kind; only
// connection_authorize has its own. A member made mandatory for one of the three would be demanded
// of the other two as well.
Reply connection_complete(Service service, Services services, json::Value params) {
  return whole<protocol::StudioConnectionParams, Params::connection, complete_connection>(
      std::move(service), std::move(services), std::move(params));
}

Reply connection_set(Service service, Services services, json::Value params) {
  return whole<protocol::StudioConnectionParams, Params::connection, set_connection>(
      std::move(service), std::move(services), std::move(params));
}

Reply connection_clear(Service service, Services services, json::Value params) {
  return whole<protocol::StudioConnectionParams, Params::connection, clear_connection>(
      std::move(service), std::move(services), std::move(params));
}

// Needs nothing but the id, passed as a single member in the way `versions` does it.
Reply github_check(Service service, Services services, json::Value params) {
  return fields<protocol::StudioIdParams, Params::id, check_github, &protocol::StudioIdParams::id>(
      std::move(service), std::move(services), std::move(params));
}

}  // namespace kovra::runtime::studios::methods
