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

Reply uninstall(Service service, Services services, json::Value params) {
  auto asked = read_params<protocol::StudioUninstallParams>(Params::uninstall, params);
  if (!asked) co_return std::move(asked).error();
  auto removing = uninstall_studio(std::move(service), std::move(services), std::move(asked->id), asked->keep_data);
  co_return co_await std::move(removing);
}

Reply package_export(Service service, Services services, json::Value params) {
  auto ref = read_params<host_contract::StudioRef>(Params::ref, params);
  if (!ref) co_return std::move(ref).error();
  auto exporting = export_package(std::move(service), std::move(services), std::move(ref->id));
  co_return co_await std::move(exporting);
}

Reply list(Service, Services services, json::Value params) {
  auto empty = read_params<protocol::Empty>(Params::empty, params);
  if (!empty) co_return std::move(empty).error();
  auto job = [](store::Store::Locked& store) { return install_list(store.connection()); };
  auto listing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(job));
  co_return co_await std::move(listing);
}

Reply settings_get(Service, Services services, json::Value params) {
  auto id = read_params<protocol::StudioIdParams>(Params::id, params);
  if (!id) co_return std::move(id).error();
  auto getting = get_settings(std::move(services), std::move(*id));
  co_return co_await std::move(getting);
}

Reply settings_set(Service, Services services, json::Value params) {
  auto change = read_params<protocol::StudioSettingsSet>(Params::settings_set, params);
  if (!change) co_return std::move(change).error();
  auto setting = change_settings(std::move(services), std::move(*change));
  co_return co_await std::move(setting);
}

Reply environment_set(Service, Services services, json::Value params) {
  auto environment = read_params<host_contract::StudioEnvironment>(Params::environment, params);
  if (!environment) co_return std::move(environment).error();
  auto saving = set_environment(std::move(services), std::move(*environment));
  co_return co_await std::move(saving);
}

}  // namespace kovra::runtime::studios::methods
