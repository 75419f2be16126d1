// Looking up the install a method names.

#include "kovra/runtime/studios/install_lookup.hpp"

#include <utility>

#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/studio_connections/connection_lookup.hpp"

namespace kovra::runtime::studios {

// Reads installs by id for other methods and turns absence into an error, so callers can use the
// value directly. require_connection builds on require_install and then searches the manifest of
// the install it got.
async::Task<Result<InstalledStudio>> require_install(std::shared_ptr<services::RuntimeServices> services,
                                                     std::string install_id) {
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [install_id = std::move(install_id)](store::Store::Locked& store) {
                                  return get_install(store.connection(), install_id);
                                });
  auto found = co_await std::move(reading);
  if (!found) co_return std::move(found).error();
  // Two cases are told apart: the read itself failed, or it worked and found no row. Only the
  // second becomes the not-installed error.
  if (!*found) co_return not_installed();
  co_return std::move(**found);
}

async::Task<Result<studio_contract::ConnectionDecl>> require_connection(
    std::shared_ptr<services::RuntimeServices> services, std::string install_id, std::string key) {
  auto reading = require_install(std::move(services), std::move(install_id));
  auto install = co_await std::move(reading);
  if (!install) co_return std::move(install).error();
  // The pointer leads into the manifest held by install in this frame, so the declaration is
  // returned as a copy and not as a pointer.
  const auto* found = studio_connections::find_connection(install->manifest.connections, key);
  if (found == nullptr) co_return Error::coded("studio_connection_unknown");
  co_return *found;
}

}  // namespace kovra::runtime::studios
