// The model port's services as the running back end gives them.

#include "kovra/runtime/model_port/port_services.hpp"

#include "kovra/runtime/services/run_hosting.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::model_port {

PortServices port_services(services::RuntimeServices& services) {
  const auto& hosting = *services.hosting;
  return PortServices{services::store_jobs(services), hosting.credentials, hosting.clock, {}};
}

}  // namespace kovra::runtime::model_port
