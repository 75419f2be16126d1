#pragma once
// The runs' browser tools (`browser_observe`, `browser_action`) through the browser pane service:
// make sure a browser is there, observe the page or run a batch of steps with the browser driver
// and the batch runner, build the model-facing page view and keep the conversation's last page.

#include <memory>
#include <optional>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_common/surface_driver.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::browser {

// Sets the services' `browser_calls`, which every run's package set hands its browser calls to.
void install_browser_tools(const std::shared_ptr<services::RuntimeServices>& services);

// One call of `spec`; a batch's steps are held to `scope` when one is given (the approvals that
// cover it, or the batch the person approved).
async::Task<Result<agent_core::ToolResult>> carry_out(std::shared_ptr<services::RuntimeServices> services,
                                                      std::shared_ptr<const tools::ToolSpec> spec,
                                                      agent_types::Invocation call, async::CancellationToken token,
                                                      std::optional<tools_common::surface::Approved> scope);

}  // namespace kovra::runtime::browser
