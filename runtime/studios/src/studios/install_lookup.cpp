// Looking up the install a method names.

#include "kovra/runtime/studios/install_lookup.hpp"

#include <utility>

#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::studios {

async::Task<Result<InstalledStudio>> require_install(std::shared_ptr<services::RuntimeServices> services,
                                                     std::string install_id) {
  auto reading = store::run_job(services::store_jobs(*services), store::JobKind::read,
                                [install_id = std::move(install_id)](store::Store::Locked& store) {
                                  return get_install(store.connection(), install_id);
                                });
  auto found = co_await std::move(reading);
  if (!found) co_return std::move(found).error();
  if (!*found) co_return not_installed();
  co_return std::move(**found);
}

}  // namespace kovra::runtime::studios
