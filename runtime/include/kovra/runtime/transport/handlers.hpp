#pragma once
// The handlers of the methods this build serves, one function per method family.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> bootstrap(Context context);
async::Task<Result<json::Value>> events_list(Context context);
async::Task<Result<json::Value>> updates_guard(Context context);

}  // namespace kovra::runtime::transport::handlers
