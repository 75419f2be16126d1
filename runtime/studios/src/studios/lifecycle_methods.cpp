// The Studio methods of an install's life after it was installed: its settings and the
// environment, the list, uninstall and export.

#include <utility>

#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_list.hpp"
#include "kovra/runtime/studios/package_export.hpp"
#include "kovra/runtime/studios/settings_methods.hpp"
#include "kovra/runtime/studios/studio_methods.hpp"
#include "kovra/runtime/studios/uninstall.hpp"
#include "method_params.hpp"

namespace kovra::runtime::studios::methods {

// Decodes the JSON params of each method into that method's record and hands it to the operation
// that does the work. A decoding failure becomes the reply, and the operation is not started.
// Entries built on `fields` pass single members of the record, so the member pointers must stand
// in the order of the operation's arguments; those built on `whole` pass the record itself.
Reply uninstall(Service service, Services services, json::Value params) {
  return fields<protocol::StudioUninstallParams, Params::uninstall, uninstall_studio,
                &protocol::StudioUninstallParams::id, &protocol::StudioUninstallParams::keep_data>(
      std::move(service), std::move(services), std::move(params));
}

Reply package_export(Service service, Services services, json::Value params) {
  return fields<host_contract::StudioRef, Params::ref, export_package, &host_contract::StudioRef::id>(
      std::move(service), std::move(services), std::move(params));
}

// The params carry nothing to use but are still decoded, so params that are not a valid Empty fail
// before a store job is queued. The service is not needed, as the listing comes from one read job.
Reply list(Service, Services services, json::Value params) {
  auto empty = read_params<protocol::Empty>(Params::empty, params);
  if (!empty) co_return std::move(empty).error();
  auto job = [](store::Store::Locked& store) { return install_list(store.connection()); };
  auto listing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(job));
  co_return co_await std::move(listing);
}

// Whether get_settings receives the service is settled at compile time: `whole` leaves it out when
// the operation can be called with the services and the record alone.
Reply settings_get(Service service, Services services, json::Value params) {
  return whole<protocol::StudioIdParams, Params::id, get_settings>(
      std::move(service), std::move(services), std::move(params));
}

Reply settings_set(Service service, Services services, json::Value params) {
  return whole<protocol::StudioSettingsSet, Params::settings_set, change_settings>(
      std::move(service), std::move(services), std::move(params));
}

Reply environment_set(Service service, Services services, json::Value params) {
  return whole<host_contract::StudioEnvironment, Params::environment, set_environment>(
      std::move(service), std::move(services), std::move(params));
}

}  // namespace kovra::runtime::studios::methods
