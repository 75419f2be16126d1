// Not carried out in this build yet: each operation is refused with a code, never answered as done.

#include "kovra/runtime/device_tools/run_operations.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<json::Value>> cancel(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }

async::Task<Result<json::Value>> approve(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }

async::Task<Result<json::Value>> release(OperationContext, json::Value) { co_return Error::coded("feature_unavailable"); }

}  // namespace kovra::runtime::device_tools
