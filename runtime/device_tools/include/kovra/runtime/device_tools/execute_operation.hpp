#pragma once
// `device.tools.execute` and `device.tools.reconcile`: admission of a delegated invocation, its
// replay from the journal, and the answer for an invocation whose outcome the remote side asks.

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> execute(OperationContext context, json::Value params);
async::Task<Result<json::Value>> reconcile(OperationContext context, json::Value params);

}  // namespace kovra::runtime::device_tools
