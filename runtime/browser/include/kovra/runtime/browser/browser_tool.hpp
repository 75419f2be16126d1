#pragma once
// The runs' browser tools (`browser_observe`, `browser_action`) through the browser pane service:
// make sure a browser is there, observe the page or run a batch of steps with the browser driver
// and the batch runner, build the model-facing page view and keep the conversation's last page.

#include <memory>
#include <optional>

#include "kovra/agent_core/tool_result.hpp"
#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/tools/package_set.hpp"
#include "kovra/tools/tool_spec.hpp"
#include "kovra/tools_common/surface_driver.hpp"
#include "kovra/tools_common/surface_results.hpp"

namespace kovra::tools_browser {
class Browser;
}
namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::browser {

// The browser tools' calls on a browser worker of the caller's own (a device package's), not the
// service's: connected already, keeping each conversation's last page with the calls, and showing
// no activity in a local conversation.
std::shared_ptr<tools::BrowserCalls> worker_calls(std::shared_ptr<tools_browser::Browser> worker,
                                                  std::shared_ptr<const async::Clock> clock);

// Sets the services' `browser_calls`, which every run's browser tools hand their calls to.
void install_browser_tools(const std::shared_ptr<services::RuntimeServices>& services);

// What a batch's steps go through: the journal of their intents and receipts, and the approval
// scope each step is held to (the approvals that cover the batch, or the batch the person
// approved). Either may be absent.
struct BatchJournal {
  std::shared_ptr<tools_common::surface::StepJournal> steps;
  std::shared_ptr<const tools_common::surface::Scope> scope;
};

// One call of `spec`: the browser's raw result record, or its error.
async::Task<Result<json::Value>> carry_out(std::shared_ptr<services::RuntimeServices> services,
                                           std::shared_ptr<const tools::ToolSpec> spec, agent_types::Invocation call,
                                           async::CancellationToken token, BatchJournal journal);

}  // namespace kovra::runtime::browser
