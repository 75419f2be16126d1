#pragma once
// `process.list`, `process.log` and `process.stop`: the desktop app's view of the shell tool's
// owned processes, with the same ownership check a task's own calls pass.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> process_list(Context context);
async::Task<Result<json::Value>> process_log(Context context);
async::Task<Result<json::Value>> process_stop(Context context);

}  // namespace kovra::runtime::transport::handlers
