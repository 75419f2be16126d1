// The remote bookkeeping methods and hosting on, handed to the remote layer unchanged.

#include "kovra/runtime/transport/remote_methods.hpp"

#include "kovra/runtime/remote_host/device_frames.hpp"
#include "kovra/runtime/remote_host/host_enable.hpp"
#include "kovra/runtime/remote_host/remote_methods.hpp"

namespace kovra::runtime::transport::handlers {

// The method name travels along because one service function answers for several names. The
// context is this coroutine's own copy, so its members can be moved out.
async::Task<Result<json::Value>> remote_bookkeeping(Context context) {
  auto served = remote_host::handle_method(std::move(context.method), std::move(context.params),
                                           std::move(context.services));
  co_return co_await std::move(served);
}

// One method, one service function, so the name is dropped. The service's result, value or error,
// is returned as it came.
async::Task<Result<json::Value>> remote_host_enable(Context context) {
  auto enabling = remote_host::enable(std::move(context.services), std::move(context.params));
  co_return co_await std::move(enabling);
}

// Same hand-over as hosting on: services and params only.
async::Task<Result<json::Value>> remote_host_tools(Context context) {
  auto lending = remote_host::handle_tools(std::move(context.services), std::move(context.params));
  co_return co_await std::move(lending);
}

}  // namespace kovra::runtime::transport::handlers
