// The profile operations.

#include "kovra/runtime/device_tools/profile_operations.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> status(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<json::Value>> configure(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<json::Value>> revoke(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<json::Value>> bind(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<json::Value>> suspend(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }

}  // namespace kovra::runtime::device_tools
