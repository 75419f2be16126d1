// Taking the person's computer back from the runs and ending the sharing.

#include "kovra/runtime/computer/computer_use.hpp"

#include "kovra/runtime/computer/capture_grant.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::computer {

// Takes the computer away in two separate steps. interrupt_computer_use cancels the runs' tokens
// and a waiting connect; disconnect_computer then ends the sharing, but does not interrupt
// anything itself, so the first has to be called before it.
void interrupt_computer_use(services::RuntimeServices& services) {
  capture_grant::revoke_runs(services.run_control.active_runs);
  std::lock_guard guard(services.pending_connect_lock);
  if (services.pending_connect) services.pending_connect->cancel();
}

async::Task<Result<json::Value>> disconnect_computer(std::shared_ptr<services::RuntimeServices> services) {
  auto computer = services->computer;
  if (!computer) {
    json::Object status;
    status["connected"] = false;
    co_return json::Value(std::move(status));
  }
  auto outcome = co_await computer->end_sharing();
  // The reset runs whatever end_sharing answered, and that answer is still returned.
  co_await computer->reset();
  co_return outcome;
}

}  // namespace kovra::runtime::computer
