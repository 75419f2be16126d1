#pragma once
// Running one admitted device invocation: its entry in the state's `running` map, the deadline
// timer that cancels it at `expires_at`, the wait for the device (the session lock, then the
// resource claims of its tool group), the hand-off to the delegated run, and what a failed native
// computer setup leaves on record.
//
// Admission (the execute operation) calls `run_invocation` once it found no row for the id; the
// answer is the `ToolResult` as JSON, or the error the operation fails with.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/services/admission_keys.hpp"

namespace kovra::runtime::device_tools {

struct OperationContext;
struct DeviceToolsProfile;

// An invocation between admission and its end. Its token is cancelled by `device.tools.cancel`,
// by its deadline and by a release of its cloud run.
struct RunningInvocation {
  std::string cloud_run_id;
  async::CancellationToken cancellation;
};

// What admission hands on for a new invocation: the profile copy it was admitted under and the
// call's content as the cloud run sent it.
struct AdmittedInvocation {
  std::shared_ptr<const DeviceToolsProfile> profile;
  std::string invocation_id;
  std::string cloud_run_id;
  std::chrono::system_clock::time_point expires_at;
  std::string tool_group;  // "coding", "browser" or "computer"
  agent_types::ToolDefinition tool;
  json::Value arguments;
  std::string fingerprint;
};

// Who holds the device's resources for a cloud run: "cloud:" and the run id.
std::string claim_owner(std::string_view cloud_run_id);

// The resources a call of `tool_group` holds while it runs: the display for the computer, the
// cloud browser profile for the browser, the grant's workspace (or "host") for everything else.
std::vector<services::AdmissionKey> claim_keys(std::string_view tool_group, const DeviceToolsProfile& profile);

// Runs `admitted` to its end. `clock` times the deadline and the wait (a manual one in tests);
// none takes the real monotonic clock of the request's executor.
async::Task<Result<json::Value>> run_invocation(OperationContext context, AdmittedInvocation admitted,
                                                std::shared_ptr<const async::Clock> clock = nullptr);

}  // namespace kovra::runtime::device_tools
