#pragma once
// A run that remote commands started or steered may act only within what those commands were
// admitted with: the run host checks the run's grant against them when the run reaches its skills
// and when its grant changes. A run started on this device has no such command and passes.

#include <memory>
#include <string>

#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/protocol/permissions.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::run_host {

// One read job of the store: nothing, or the first refusal among the commands behind the run.
async::Task<Result<void>> remote_scopes_of_run(std::shared_ptr<services::RuntimeServices> services,
                                               std::string run_id, const protocol::Permissions& grant);

}  // namespace kovra::runtime::run_host
