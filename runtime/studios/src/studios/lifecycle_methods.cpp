// Routing the life-cycle methods of an install.

#include "kovra/runtime/studios/lifecycle_methods.hpp"

#include <array>
#include <utility>

#include "kovra/runtime/studios/settings_methods.hpp"

namespace kovra::runtime::studios {
namespace {

constexpr std::array<std::string_view, 3> kMethods = {"studio.settings.get", "studio.settings.set",
                                                      "studio.environment.set"};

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
  (void)service;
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
