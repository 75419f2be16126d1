#pragma once
// The runs' browser tools (`browser_observe`, `browser_action`) through the browser pane service:
// make sure a browser is there, observe the page or run a batch of steps with the browser driver
// and the batch runner, build the model-facing page view and keep the conversation's last page.

#include <memory>

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::browser {

// Sets the services' `browser_calls`, which every run's package set hands its browser calls to.
void install_browser_tools(const std::shared_ptr<services::RuntimeServices>& services);

}  // namespace kovra::runtime::browser
