#pragma once
// `runtime.init`: turns the params the desktop app supplies into a running back end and publishes
// the shared services record into the stdio loop's slot.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/host_contract/runtime_init.hpp"
#include "kovra/runtime/services/runtime_services.hpp"
#include "kovra/runtime/session/subsystems.hpp"

namespace kovra::runtime::program {

inline constexpr std::string_view kRuntimeVersion = "0.5.0-beta.13";
inline constexpr std::uint32_t kProtocolVersion = 3;
inline constexpr std::string_view kAlreadyInitialised = "Runtime đã được khởi tạo.";
inline constexpr std::string_view kIncompatibleProtocol = "Protocol không tương thích.";
inline constexpr std::string_view kNodeNotFound = "Node program not found";
inline constexpr std::string_view kProcessRecoveryPending =
    "Process recovery is pending; affected resources remain quarantined.\n";

// What `runtime.init` publishes: the services record and the subsystems made beside it, both set
// or neither.
struct ServicesSlot {
  std::shared_ptr<services::RuntimeServices> services;
  std::shared_ptr<const session::Subsystems> subsystems;

  explicit operator bool() const { return services != nullptr; }
};

// Where the services run their work: `blocking` is where the handlers run their database work,
// `executor` runs the timers of the shell tool's processes, `lane` is the blocking thread of the
// run starts' admissions.
struct InitExecutors {
  async::Executor blocking;
  async::Executor executor;
  async::Executor lane;
};

// Answers {"protocol_version":3,"event_cursor":n}, or the failure of the first step that failed;
// on failure the slot stays empty and what this call built is released.
Result<json::Value> runtime_init(Result<host_contract::RuntimeInit> params, ServicesSlot& slot,
                                 const InitExecutors& executors);

// Writes the start-up phase line {"startup":{"phase":..}}.
void write_phase(std::string_view phase);

}  // namespace kovra::runtime::program
