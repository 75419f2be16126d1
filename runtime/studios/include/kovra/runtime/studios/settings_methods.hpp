#pragma once
// The three methods of what a person sets for Studios: `studio.settings.get`,
// `studio.settings.set` (caller "user") and the host's `studio.environment.set`.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/studio_params.hpp"
#include "kovra/runtime/protocol/studio_params.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::studios {

async::Task<Result<json::Value>> get_settings(std::shared_ptr<services::RuntimeServices> services,
                                              protocol::StudioIdParams params);
async::Task<Result<json::Value>> change_settings(std::shared_ptr<services::RuntimeServices> services,
                                                 protocol::StudioSettingsSet params);
// {saved:true}; no event.
async::Task<Result<json::Value>> set_environment(std::shared_ptr<services::RuntimeServices> services,
                                                 host_contract::StudioEnvironment params);

}  // namespace kovra::runtime::studios
