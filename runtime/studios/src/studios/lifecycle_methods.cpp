// Routing the life-cycle methods of an install.

#include "kovra/runtime/studios/lifecycle_methods.hpp"

#include <array>
#include <utility>

#include "kovra/runtime/store/store_jobs.hpp"
#include "kovra/runtime/studios/install_list.hpp"
#include "kovra/runtime/studios/package_export.hpp"
#include "kovra/runtime/studios/settings_methods.hpp"
#include "kovra/runtime/studios/uninstall.hpp"

namespace kovra::runtime::studios {
namespace {

constexpr std::array<std::string_view, 6> kMethods = {"studio.list",         "studio.settings.get",
                                                      "studio.settings.set", "studio.environment.set",
                                                      "studio.uninstall",    "studio.package.export"};

async::Task<Result<json::Value>> list_studios(std::shared_ptr<services::RuntimeServices> services) {
  auto job = [](store::Store::Locked& store) { return install_list(store.connection()); };
  auto listing = store::run_job(services::store_jobs(*services), store::JobKind::read, std::move(job));
  co_return co_await std::move(listing);
}

}  // namespace

bool is_lifecycle_method(std::string_view method) {
  for (const auto name : kMethods) {
    if (name == method) return true;
  }
  return false;
}

async::Task<Result<json::Value>> handle_lifecycle_method(std::shared_ptr<StudioService> service,
                                                         std::shared_ptr<services::RuntimeServices> services,
                                                         std::string_view method, StudioParams params) {
  if (method == "studio.uninstall") {
    auto& uninstall = std::get<protocol::StudioUninstallParams>(params);
    auto removing = uninstall_studio(std::move(service), std::move(services), std::move(uninstall.id),
                                     uninstall.keep_data);
    co_return co_await std::move(removing);
  }
  if (method == "studio.package.export") {
    auto exporting = export_package(std::move(service), std::move(services),
                                    std::move(std::get<host_contract::StudioRef>(params).id));
    co_return co_await std::move(exporting);
  }
  if (method == "studio.list") {
    auto listing = list_studios(std::move(services));
    co_return co_await std::move(listing);
  }
  if (method == "studio.settings.get") {
    auto getting = get_settings(std::move(services), std::get<protocol::StudioIdParams>(std::move(params)));
    co_return co_await std::move(getting);
  }
  if (method == "studio.settings.set") {
    auto setting = change_settings(std::move(services), std::get<protocol::StudioSettingsSet>(std::move(params)));
    co_return co_await std::move(setting);
  }
  auto saving = set_environment(std::move(services), std::get<host_contract::StudioEnvironment>(std::move(params)));
  co_return co_await std::move(saving);
}

}  // namespace kovra::runtime::studios
