#pragma once
// `device.revoke`: the person withdraws everything this device lends at once. Runs lose the
// computer, the lent profile is revoked, the device's resources are cleaned up within their time
// limit and the browser's pending requests are forgotten. Not atomic: a later step that fails
// leaves the earlier ones done, and sending it again runs every step again.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

// The host method, one of the device operations: the stored profile goes first, then the rest of
// the withdrawal; answers {"revoked": true}. The params are not read.
async::Task<Result<json::Value>> handle_device_revoke(OperationContext context, json::Value params);

}  // namespace kovra::runtime::device_tools
