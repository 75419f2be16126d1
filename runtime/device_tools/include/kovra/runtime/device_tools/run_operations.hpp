#pragma once
// `device.tools.cancel`, `device.tools.approve` and `device.tools.release`: what the remote side
// does to invocations that run, wait for approval, or to the cloud run that holds the device.

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> cancel(OperationContext context, json::Value params);
async::Task<Result<json::Value>> approve(OperationContext context, json::Value params);
async::Task<Result<json::Value>> release(OperationContext context, json::Value params);

}  // namespace kovra::runtime::device_tools
