#pragma once
// The first half of a delegated call: the checks of a `device.tools.execute` request that need no
// database (its id, the bound profile's scope, the cloud run, the deadline, the tool, the
// fingerprint), the fingerprint schemes the remote side may name, and the tool groups that decide
// which package lends a tool. A request refused here leaves no trace.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_types/tools.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/rfc3339.hpp"
#include "kovra/runtime/device_tools/device_tools_state.hpp"
#include "kovra/runtime/host_contract/device_params.hpp"

namespace kovra::runtime::device_tools {

namespace admission_code {
inline constexpr std::string_view kMissingCloudRun = "device_cloud_run_missing";
inline constexpr std::string_view kMissingCloudRunText = "Missing Cloud run";
inline constexpr std::string_view kMissingDeadline = "device_deadline_missing";
inline constexpr std::string_view kMissingDeadlineText = "Missing deadline";
inline constexpr std::string_view kExpired = "device_invocation_expired";
inline constexpr std::string_view kSchemeUnsupported = "device_fingerprint_scheme_unsupported";
}  // namespace admission_code

inline constexpr std::string_view kLegacyScheme = "legacy-json-sha256";
inline constexpr std::string_view kJcsScheme = "jcs-sha256-v1";

// Which package set lends a tool: "browser_observe"/"browser_action" the browser's,
// "desktop_observe"/"desktop_action" the computer's, every other tool the coding one.
enum class ToolGroup : std::uint8_t { browser, computer, coding };
ToolGroup group_of(std::string_view tool_id);
std::string_view name(ToolGroup group);

// The fingerprint payload {version 1, cloud_run_id, tool, arguments, host_id, grant_revision}
// (tool and arguments as received, null when absent), with `fingerprint_scheme` last under the
// JCS scheme.
json::Object fingerprint_payload(const host_contract::DeviceExecute& request, std::string_view host,
                                 std::uint64_t grant_revision, bool jcs);

// The fingerprint of the request under the scheme it names (none: legacy): legacy is SHA-256 hex
// of the compact text with every object's keys sorted by bytes, JCS the canonical digest.
// "device_fingerprint_scheme_unsupported" for any other scheme.
Result<std::string> fingerprint(const host_contract::DeviceExecute& request, std::string_view host,
                                std::uint64_t grant_revision);

// Compact JSON text with the members of every object sorted by their names' bytes.
std::string sorted_compact(const json::Value& value);

// A call that passed every check without the database, as the run of the invocation takes it.
struct AdmittedRequest {
  std::string id;
  std::shared_ptr<const DeviceToolsProfile> profile;  // the bound profile as the checks saw it
  std::string cloud_run_id;
  agent_types::ToolDefinition tool;
  json::Value arguments;
  std::string fingerprint;
  ToolGroup group = ToolGroup::coding;
  std::chrono::milliseconds remaining{0};
};

// The checks of an execute request that need no database, in their order: the id reads as a
// UUID ("device_invocation_invalid"), a profile is bound ("device_not_enabled") and the request's scope
// is its scope ("device_scope_changed"), the cloud run and the deadline are there and the deadline
// has not passed at `now`, the tool reads, and the fingerprint matches the request's content under
// its scheme ("device_invocation_conflict").
Result<AdmittedRequest> check_request(const host_contract::DeviceExecute& request,
                                      const std::optional<DeviceToolsProfile>& profile, time_text::Instant now);

// A copy of the bound profile, taken under its lock.
std::optional<DeviceToolsProfile> bound_profile(DeviceToolsState& state);

}  // namespace kovra::runtime::device_tools
