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

Reply package_inspect(Service service, Services services, json::Value params) {
  auto install = read_params<host_contract::StudioInstall>(Params::install, params);
  if (!install) co_return std::move(install).error();
  auto inspected = inspect_package(std::move(service), std::move(services), std::move(install->path));
  co_return co_await std::move(inspected);
}

Reply backups(Service service, Services services, json::Value params) {
  auto id = read_params<protocol::StudioIdParams>(Params::id, params);
  if (!id) co_return std::move(id).error();
  auto served = list_install_backups(std::move(service), std::move(services), *id);
  co_return co_await std::move(served);
}

Reply backup_create(Service service, Services services, json::Value params) {
  auto id = read_params<protocol::StudioIdParams>(Params::id, params);
  if (!id) co_return std::move(id).error();
  auto served = create_install_backups(std::move(service), std::move(services), *id);
  co_return co_await std::move(served);
}

Reply backup_restore(Service service, Services services, json::Value params) {
  auto restore = read_params<protocol::StudioRestoreParams>(Params::restore, params);
  if (!restore) co_return std::move(restore).error();
  auto restoring = restore_install_backup(std::move(service), std::move(services), std::move(*restore));
  co_return co_await std::move(restoring);
}

Reply package_install(Service service, Services services, json::Value params) {
  auto install = read_params<host_contract::StudioInstall>(Params::install, params);
  if (!install) co_return std::move(install).error();
  auto installing = install_package_file(std::move(service), std::move(services), std::move(install->path));
  co_return co_await std::move(installing);
}

Reply plan_install(Service service, Services services, json::Value params) {
  auto plan = read_params<protocol::StudioPlanInstall>(Params::plan_install, params);
  if (!plan) co_return std::move(plan).error();
  auto installing = install_plan(std::move(service), std::move(services), std::move(plan->plan));
  co_return co_await std::move(installing);
}

Reply versions(Service service, Services services, json::Value params) {
  auto ref = read_params<protocol::StudioIdParams>(Params::id, params);
  if (!ref) co_return std::move(ref).error();
  auto listing = list_versions(std::move(service), std::move(services), std::move(ref->id));
  co_return co_await std::move(listing);
}

Reply version_restore(Service service, Services services, json::Value params) {
  auto restore = read_params<protocol::StudioVersionRestoreParams>(Params::version_restore, params);
  if (!restore) co_return std::move(restore).error();
  auto restoring = restore_version(std::move(service), std::move(services), std::move(restore->id), restore->seq);
  co_return co_await std::move(restoring);
}

Reply package_resolve(Service service, Services services, json::Value params) {
  auto ref = read_params<host_contract::StudioRef>(Params::ref, params);
  if (!ref) co_return std::move(ref).error();
  auto resolving = resolve_package(std::move(service), std::move(services), std::move(ref->id));
  co_return co_await std::move(resolving);
}

Reply folder_grant(Service service, Services services, json::Value params) {
  auto grant = read_params<host_contract::StudioFolderGrant>(Params::folder_grant, params);
  if (!grant) co_return std::move(grant).error();
  auto granting = grant_folder(std::move(service), std::move(services), std::move(*grant));
  co_return co_await std::move(granting);
}

Reply folder_revoke(Service service, Services services, json::Value params) {
  auto folder = read_params<protocol::StudioFolderParams>(Params::folder, params);
  if (!folder) co_return std::move(folder).error();
  auto revoking = revoke_folder(std::move(service), std::move(services), std::move(*folder));
  co_return co_await std::move(revoking);
}

Reply trust_set(Service service, Services services, json::Value params) {
  auto trust = read_params<protocol::StudioTrustParams>(Params::trust, params);
  if (!trust) co_return std::move(trust).error();
  auto trusting = set_trust(std::move(service), std::move(services), std::move(*trust));
  co_return co_await std::move(trusting);
}

Reply developer_set(Service service, Services services, json::Value params) {
  auto developer = read_params<protocol::StudioDeveloperParams>(Params::developer, params);
  if (!developer) co_return std::move(developer).error();
  auto setting = set_developer_mode(std::move(service), std::move(services), std::move(*developer));
  co_return co_await std::move(setting);
}

Reply preview_resolve(Service service, Services, json::Value params) {
  auto answer = read_params<host_contract::StudioPreviewResolve>(Params::preview_resolve, params);
  if (!answer) co_return std::move(answer).error();
  co_return resolve_preview(*service, answer->nonce, std::move(params));
}

Reply page_set(Service service, Services, json::Value params) {
  auto page = read_params<host_contract::StudioPage>(Params::page, params);
  if (!page) co_return std::move(page).error();
  co_return set_page(*service, *page);
}

Reply context_set(Service service, Services, json::Value params) {
  auto context = read_params<host_contract::StudioContextSet>(Params::context_set, params);
  if (!context) co_return std::move(context).error();
  co_return set_context(*service, std::move(*context));
}

Reply tools(Service service, Services services, json::Value params) {
  auto id = read_params<protocol::StudioIdParams>(Params::id, params);
  if (!id) co_return std::move(id).error();
  auto listing = list_core_tools(std::move(service), std::move(services), std::move(*id));
  co_return co_await std::move(listing);
}

Reply core_invoke(Service service, Services services, json::Value params) {
  auto invoke = read_params<host_contract::StudioInvoke>(Params::invoke, params);
  if (!invoke) co_return std::move(invoke).error();
  auto invoking = invoke_core_action(std::move(service), std::move(services), std::move(*invoke));
  co_return co_await std::move(invoking);
}

Reply connection_authorize(Service service, Services services, json::Value params) {
  auto authorize = read_params<protocol::StudioConnectionAuthorize>(Params::connection_authorize, params);
  if (!authorize) co_return std::move(authorize).error();
  auto authorizing = authorize_connection(std::move(service), std::move(services), std::move(*authorize));
  co_return co_await std::move(authorizing);
}

Reply connection_complete(Service service, Services services, json::Value params) {
  auto connection = read_params<protocol::StudioConnectionParams>(Params::connection, params);
  if (!connection) co_return std::move(connection).error();
  auto completing = complete_connection(std::move(service), std::move(services), std::move(*connection));
  co_return co_await std::move(completing);
}

Reply connection_set(Service service, Services services, json::Value params) {
  auto connection = read_params<protocol::StudioConnectionParams>(Params::connection, params);
  if (!connection) co_return std::move(connection).error();
  auto served = set_connection(std::move(service), std::move(services), std::move(*connection));
  co_return co_await std::move(served);
}

Reply connection_clear(Service service, Services services, json::Value params) {
  auto connection = read_params<protocol::StudioConnectionParams>(Params::connection, params);
  if (!connection) co_return std::move(connection).error();
  auto served = clear_connection(std::move(service), std::move(services), std::move(*connection));
  co_return co_await std::move(served);
}

Reply github_check(Service service, Services services, json::Value params) {
  auto id = read_params<protocol::StudioIdParams>(Params::id, params);
  if (!id) co_return std::move(id).error();
  auto checking = check_github(std::move(service), std::move(services), std::move(id->id));
  co_return co_await std::move(checking);
}

}  // namespace kovra::runtime::studios::methods
