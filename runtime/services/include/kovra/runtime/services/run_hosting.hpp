#pragma once
// What every hosted run of one runtime shares: the run journal over the services' job runner (its
// events leave as lines once their transaction committed), the provider credentials as the model
// port reads them, the clock, the device claims, and the run-start gate with the starts it refused. Put together once,
// with the services record, by whoever assembles the runtime; the job runner itself is the services'
// (`store_jobs`).

#include <atomic>
#include <memory>

#include "kovra/base/async/clock.hpp"
#include "kovra/runtime/services/refused_starts.hpp"

namespace kovra::runtime::journal {
class RuntimeJournal;
}  // namespace kovra::runtime::journal

namespace kovra::runtime::services {

class DeviceResources;
class PortCredentials;

struct RunHosting {
  std::shared_ptr<journal::RuntimeJournal> journal;
  std::shared_ptr<const PortCredentials> credentials;
  std::shared_ptr<const async::Clock> clock;
  // Which run holds the screen, a browser profile or a project folder for its tool call.
  std::shared_ptr<DeviceResources> devices;
  // The run-start gate: one permit, taken without waiting.
  std::atomic<bool> admitting{false};
  RefusedStarts refused_starts;
};

}  // namespace kovra::runtime::services
