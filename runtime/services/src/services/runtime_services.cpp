// The idle check over the active-run registry, and the services' job runner.

#include "kovra/runtime/services/runtime_services.hpp"

#include <cassert>

namespace kovra::runtime::services {

bool lock_service(RunControl& control) {
  std::lock_guard guard(control.active_runs.lock);
  return control.active_runs.runs.empty();
}

std::shared_ptr<store::Jobs> store_jobs(RuntimeServices& services) {
  assert(services.jobs && "the services record is assembled whole before any job");
  return services.jobs;
}

std::shared_ptr<store::Jobs> admission_jobs(RuntimeServices& services) {
  return services.admission_jobs ? services.admission_jobs : store_jobs(services);
}

}  // namespace kovra::runtime::services
