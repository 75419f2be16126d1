#pragma once
// What a model port needs of the running back end: the job runner over the state database, the
// provider credentials (keys, the revision that moves when a key is saved or deleted, the managed
// session and the client factory) and the clock its back-offs sleep on.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_model/provider.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/crypto.hpp"
#include "kovra/runtime/services/credentials.hpp"
#include "kovra/runtime/services/port_credentials.hpp"

namespace kovra::runtime::store {
struct Jobs;
}

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::model_port {

// The product's own model service; every other provider id needs a stored API key.
inline constexpr std::string_view kManagedProvider = "kovra";

// The credentials as the port reads them (the interface lives with run hosting, which holds them).
using PortCredentials = services::PortCredentials;

struct PortServices {
  // The runtime's jobs over the store, whose feed the run's other events share: deferred writes
  // of the port then commit with the run's next write.
  std::shared_ptr<store::Jobs> jobs;
  std::shared_ptr<const PortCredentials> credentials;
  std::shared_ptr<const async::Clock> clock;
  // A random 0 to 255 added to every back-off; empty: drawn from the system's generator.
  std::function<std::uint32_t()> jitter;
};

// The ports of a hosted run or title request: the services' job runner, and the credentials and
// clock every hosted run shares.
PortServices port_services(services::RuntimeServices& services);

// The upstream provider that serves `model` of the managed service: fails with the user error
// `kovra_model_unavailable` when there is no session or the model is not in its catalog.
Result<std::string> managed_upstream(const std::optional<services::ManagedSession>& session, std::string_view model);

}  // namespace kovra::runtime::model_port
