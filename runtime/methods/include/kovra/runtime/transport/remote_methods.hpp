#pragma once
// The remote bookkeeping methods (`remote.admit`, `remote.configure`, ... the nine) and hosting on
// (`remote.host.enable`): the dispatcher only hands them to the remote layer, whose service reads
// the params and takes the locks itself.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> remote_bookkeeping(Context context);
async::Task<Result<json::Value>> remote_host_enable(Context context);
async::Task<Result<json::Value>> remote_host_tools(Context context);

}  // namespace kovra::runtime::transport::handlers
