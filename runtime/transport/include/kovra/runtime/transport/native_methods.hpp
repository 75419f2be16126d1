#pragma once
// `native.status`, `native.observe`, `native.connect` and `native.disconnect`: the desktop app's
// view of the computer-use connection outside any task.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> native_status(Context context);
async::Task<Result<json::Value>> native_observe(Context context);
async::Task<Result<json::Value>> native_connect(Context context);
async::Task<Result<json::Value>> native_disconnect(Context context);

}  // namespace kovra::runtime::transport::handlers
