// The idle check over the active-run registry.

#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::services {

bool lock_service(RunControl& control) {
  std::lock_guard guard(control.active_runs.lock);
  return control.active_runs.runs.empty();
}

}  // namespace kovra::runtime::services
