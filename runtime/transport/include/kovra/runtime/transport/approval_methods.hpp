#pragma once
// The person's answers to tool approvals (`approval.resolve`) and the approvals the runtime
// remembers (`approval.remembered`, `approval.forget`).

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> approval_resolve(Context context);
async::Task<Result<json::Value>> approval_remembered(Context context);
async::Task<Result<json::Value>> approval_forget(Context context);

}  // namespace kovra::runtime::transport::handlers
