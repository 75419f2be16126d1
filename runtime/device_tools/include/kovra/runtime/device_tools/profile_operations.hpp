#pragma once
// The operations that manage the lent profile: status, configure, revoke, bind and suspend. They
// read and change the held profile only; the stored row is read once, at start-up.

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> status(OperationContext context, json::Value params);
async::Task<Result<json::Value>> configure(OperationContext context, json::Value params);
async::Task<Result<json::Value>> revoke(OperationContext context, json::Value params);
async::Task<Result<json::Value>> bind(OperationContext context, json::Value params);
async::Task<Result<json::Value>> suspend(OperationContext context, json::Value params);

}  // namespace kovra::runtime::device_tools
