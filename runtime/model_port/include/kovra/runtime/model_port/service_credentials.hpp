#pragma once
// The runtime's stored credentials seen through the model port's interface.

#include <memory>

#include "kovra/runtime/model_port/port_services.hpp"
#include "kovra/runtime/services/credentials.hpp"

namespace kovra::runtime::model_port {

// `credentials` must outlive the answer: it belongs to the services record, which every run's
// driver keeps alive for as long as the run's port exists.
std::shared_ptr<const PortCredentials> service_credentials(const services::Credentials& credentials);

}  // namespace kovra::runtime::model_port
