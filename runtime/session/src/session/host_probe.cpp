// The probe of the machine a run's grant is described against.

#include "kovra/runtime/session/host_probe.hpp"

#include "kovra/platform/sandbox.hpp"
#include "kovra/tools_common/process.hpp"
#include "kovra/tools_computer/main_display.hpp"

namespace kovra::runtime::session {

// Asks for sandbox, display and login shell once, up front, and returns a Host whose callbacks
// replay those answers, so a Host already built never notices a later change.
tools_common::permissions::Host run_environment() {
  const bool sandbox = platform::Sandbox::available();
  const bool display = tools_computer::main_display_present();
  std::string shell = tools_common::process::account_shell();
  tools_common::permissions::Host host;
  // Captures are by value because the callbacks outlive this function's locals.
  host.sandbox_available = [sandbox] { return sandbox; };
  host.display_available = [display] { return display; };
  host.login_shell = [shell = std::move(shell)] { return shell; };
  return host;
}

}  // namespace kovra::runtime::session
