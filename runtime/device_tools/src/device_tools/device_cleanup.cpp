// Not carried out in this build yet: each step is refused with a code, never answered as done.

#include "kovra/runtime/device_tools/device_cleanup.hpp"

namespace kovra::runtime::device_tools {

async::Task<Result<void>> reset_binding(OperationContext) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<void>> end_sessions(OperationContext) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<void>> close_sessions(OperationContext) { co_return Error::coded("feature_unavailable"); }
async::Task<Result<void>> cleanup(OperationContext, std::optional<std::string>) {
  co_return Error::coded("feature_unavailable");
}
async::Task<Result<void>> clear(OperationContext, std::optional<std::string>) {
  co_return Error::coded("feature_unavailable");
}
async::Task<Result<void>> end_cloud_run(OperationContext, std::string) { co_return Error::coded("feature_unavailable"); }

}  // namespace kovra::runtime::device_tools
