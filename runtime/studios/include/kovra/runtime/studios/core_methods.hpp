#pragma once
// The methods a Studio page uses to reach its core: the core's actions as the desktop shows them,
// one action run with the person as the caller, and the page's current selection, which runs that
// later call the Studio's actions are given.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/studios/studio_params.hpp"

namespace kovra::runtime::studios {

struct StudioService;

// {"tools": [summary…], "agent_tool_ids": [id…]}, starting the core when it is not running.
async::Task<Result<json::Value>> list_core_tools(std::shared_ptr<StudioService> service,
                                                 std::shared_ptr<services::RuntimeServices> services,
                                                 protocol::StudioIdParams params);

// The call's record unchanged, also when the core answered with an error. The action is found by
// its exact name ("studio_action_unknown"); a preview page may not run a writing action
// ("studio_preview_read_only"), and neither refusal calls the core.
async::Task<Result<json::Value>> invoke_core_action(std::shared_ptr<StudioService> service,
                                                    std::shared_ptr<services::RuntimeServices> services,
                                                    host_contract::StudioInvoke params);

// Keeps the selection under the install id, or removes it for none; reads nothing else.
json::Value set_context(StudioService& service, host_contract::StudioContextSet params);

}  // namespace kovra::runtime::studios
