// The Studio request frame.

#include "kovra/runtime/studios/handle_method.hpp"

#include <utility>

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/studios/access_methods.hpp"
#include "kovra/runtime/studios/connection_methods.hpp"
#include "kovra/runtime/studios/core_methods.hpp"
#include "kovra/runtime/studios/github_check.hpp"
#include "kovra/runtime/studios/backup_methods.hpp"
#include "kovra/runtime/studios/install_methods.hpp"
#include "kovra/runtime/studios/lifecycle_methods.hpp"
#include "kovra/runtime/studios/oauth_methods.hpp"
#include "kovra/runtime/studios/package_inspect.hpp"
#include "kovra/runtime/studios/preview_waiters.hpp"
#include "kovra/runtime/studios/release_versions.hpp"
#include "kovra/runtime/studios/version_restore.hpp"
#include "kovra/runtime/studios/studio_methods.hpp"
#include "kovra/runtime/studios/studio_params.hpp"
#include "kovra/runtime/studios/studio_service.hpp"

namespace kovra::runtime::studios {

// Serves one Studio request: the method name selects a table row, the row selects how the
// parameters are decoded, and a chain of name checks hands the decoded value to the method that
// does the work. Each branch returns, so the service pointers can be moved into whichever one
// runs. Most branches start a task and await it, while a few answer at once from the service
// alone. The table and the chain must agree on the parameter type of a method, and names not
// matched one by one may still belong to the lifecycle group.
async::Task<Result<json::Value>> handle_method(std::shared_ptr<StudioService> service,
                                               std::shared_ptr<services::RuntimeServices> services,
                                               std::string method, json::Value params) {
  const StudioMethod* row = find_studio_method(method);
  // A name outside the table stops here, before its parameters are looked at. A name that is in
  // the table but has no branch below gets a different error, at the end of the function.
  if (row == nullptr) co_return Error("studio", std::string(kUnknownOperation));
  // The row decides which alternative decoded holds, and the std::get calls below must ask for
  // that same type, since std::get throws on a mismatch. When a row's parameter kind changes,
  // change its branch too.
  auto decoded = decode_params(row->params, params);
  if (!decoded) co_return std::move(decoded).error();
  if (method == "studio.package.inspect") {
    auto& install = std::get<host_contract::StudioInstall>(*decoded);
    // Only the path is moved out. The reference install points into decoded, which lives in this
    // frame until the awaited task has finished.
    auto inspected = inspect_package(std::move(service), std::move(services), std::move(install.path));
    co_return co_await std::move(inspected);
  }
  if (method == "studio.backups" || method == "studio.backup.create") {
    auto& id = std::get<protocol::StudioIdParams>(*decoded);
    // Both methods take the same parameters, so they share a branch. One arm of the conditional
    // runs, so service and services are moved once even though the moves are written twice. The id
    // is passed without a move and stays owned by decoded.
    auto served = method == "studio.backups" ? list_install_backups(std::move(service), std::move(services), id)
                                             : create_install_backups(std::move(service), std::move(services), id);
    co_return co_await std::move(served);
  }
  if (method == "studio.backup.restore") {
    auto restoring = restore_install_backup(std::move(service), std::move(services),
                                            std::get<protocol::StudioRestoreParams>(*decoded));
    co_return co_await std::move(restoring);
  }
  if (method == "studio.package.install") {
    auto& install = std::get<host_contract::StudioInstall>(*decoded);
    auto installing = install_package_file(std::move(service), std::move(services), std::move(install.path));
    co_return co_await std::move(installing);
  }
  if (method == "studio.plan.install") {
    auto& plan = std::get<protocol::StudioPlanInstall>(*decoded);
    auto installing = install_plan(std::move(service), std::move(services), std::move(plan.plan));
    co_return co_await std::move(installing);
  }
  if (method == "studio.versions") {
    auto& ref = std::get<protocol::StudioIdParams>(*decoded);
    auto listing = list_versions(std::move(service), std::move(services), std::move(ref.id));
    co_return co_await std::move(listing);
  }
  if (method == "studio.version.restore") {
    auto& restore = std::get<protocol::StudioVersionRestoreParams>(*decoded);
    // Moving restore.id leaves restore.seq intact, as they are separate members, so both can be
    // taken in one call.
    auto restoring = restore_version(std::move(service), std::move(services), std::move(restore.id), restore.seq);
    co_return co_await std::move(restoring);
  }
  if (method == "studio.package.resolve") {
    auto& ref = std::get<host_contract::StudioRef>(*decoded);
    auto resolving = resolve_package(std::move(service), std::move(services), std::move(ref.id));
    co_return co_await std::move(resolving);
  }
  if (method == "studio.folder.grant") {
    // Here decoded itself is moved, so std::get yields an rvalue and the whole parameter struct
    // travels into the task without a copy. Nothing may read decoded after this.
    auto granting = grant_folder(std::move(service), std::move(services),
                                 std::get<host_contract::StudioFolderGrant>(std::move(*decoded)));
    co_return co_await std::move(granting);
  }
  if (method == "studio.folder.revoke") {
    auto revoking = revoke_folder(std::move(service), std::move(services),
                                  std::get<protocol::StudioFolderParams>(std::move(*decoded)));
    co_return co_await std::move(revoking);
  }
  if (method == "studio.trust.set") {
    auto trusting =
        set_trust(std::move(service), std::move(services), std::get<protocol::StudioTrustParams>(std::move(*decoded)));
    co_return co_await std::move(trusting);
  }
  if (method == "studio.developer.set") {
    auto setting = set_developer_mode(std::move(service), std::move(services),
                                      std::get<protocol::StudioDeveloperParams>(std::move(*decoded)));
    co_return co_await std::move(setting);
  }
  if (method == "studio.preview.resolve") {
    const auto& answer = std::get<host_contract::StudioPreviewResolve>(*decoded);
    // The waiter is found by the nonce from the decoded form, but it is handed the raw params.
    // That is why params must still be intact here and is not moved while decoding. The call is
    // synchronous, so borrowing *service is enough: this frame holds the shared pointer.
    co_return resolve_preview(*service, answer.nonce, std::move(params));
  }
  // Page and context changes touch just the service object, so they finish without a task and
  // without the runtime services.
  if (method == "studio.page.set") co_return set_page(*service, std::get<host_contract::StudioPage>(*decoded));
  if (method == "studio.context.set") {
    co_return set_context(*service, std::get<host_contract::StudioContextSet>(std::move(*decoded)));
  }
  if (method == "studio.tools") {
    auto listing = list_core_tools(std::move(service), std::move(services),
                                   std::get<protocol::StudioIdParams>(std::move(*decoded)));
    co_return co_await std::move(listing);
  }
  if (method == "studio.core.invoke") {
    auto invoking = invoke_core_action(std::move(service), std::move(services),
                                       std::get<host_contract::StudioInvoke>(std::move(*decoded)));
    co_return co_await std::move(invoking);
  }
  if (method == "studio.connection.authorize") {
    auto authorizing = authorize_connection(std::move(service), std::move(services),
                                            std::get<protocol::StudioConnectionAuthorize>(std::move(*decoded)));
    co_return co_await std::move(authorizing);
  }
  if (method == "studio.connection.complete") {
    auto completing = complete_connection(std::move(service), std::move(services),
                                          std::get<protocol::StudioConnectionParams>(std::move(*decoded)));
    co_return co_await std::move(completing);
  }
  // Set and clear differ only in the function called; the connection is named by the same
  // parameters in both cases.
  if (method == "studio.connection.set" || method == "studio.connection.clear") {
    auto& connection = std::get<protocol::StudioConnectionParams>(*decoded);
    auto served = method == "studio.connection.set"
                      ? set_connection(std::move(service), std::move(services), std::move(connection))
                      : clear_connection(std::move(service), std::move(services), std::move(connection));
    co_return co_await std::move(served);
  }
  if (method == "studio.github.check") {
    auto checking =
        check_github(std::move(service), std::move(services), std::get<protocol::StudioIdParams>(*decoded).id);
    co_return co_await std::move(checking);
  }
  // The group check comes after the single names, so a lifecycle name that also had a branch above
  // would be served there. The whole decoded variant is passed on, and the method name with it,
  // because the handler still has to pick the operation.
  if (is_lifecycle_method(method)) {
    auto handled = handle_lifecycle_method(std::move(service), std::move(services), method, std::move(*decoded));
    co_return co_await std::move(handled);
  }
  // Reached by a method that is listed in the table and decoded well, but that neither a branch
  // nor the lifecycle group serves. A new table row answers with this until it gets a branch.
  co_return rpc::service_error("feature_unavailable");
}

}  // namespace kovra::runtime::studios
