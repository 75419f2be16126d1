// The core's stores by name: opening them at start, the host function `sql`, and the rollback of
// transactions a stopped action left open.

#include "host_args.hpp"
#include "kovra/studio_worker_host/host_failure.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host {

Result<void> open_store(StoreMap& stores, std::string_view name, std::string_view path,
                        const ActionClock* clock) {
  KOVRA_TRY(auto connection, StoreConnection::open(name, path, clock));
  stores.insert_or_assign(std::string(name), std::move(connection));
  return ok();
}

Result<std::string> sql_call(StoreMap& stores, std::string_view name, std::string_view mode,
                             std::string_view sql, std::string_view params) {
  const std::string store = arg_string(name);
  const auto found = stores.find(store);
  if (found == stores.end()) return host_failure("Không có kho " + store + ".");
  return found->second->execute(arg_string(mode) == "run", arg_string(sql), params);
}

void rollback_open_transactions(StoreMap& stores) {
  for (auto& [name, connection] : stores) connection->rollback();
}

}  // namespace kovra::studio_worker_host
