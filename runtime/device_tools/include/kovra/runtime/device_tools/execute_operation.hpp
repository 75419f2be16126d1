#pragma once
// `device.tools.execute` and `device.tools.reconcile`: admission of a delegated invocation, its
// replay from the journal, and the answer for an invocation whose outcome the remote side asks.

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/device_tools/operation_context.hpp"

namespace kovra::runtime::device_tools {

// The checks that need no database come first (see `check_request`), so a malformed or
// conflicting request costs no database work; then a recorded call is replayed (its result, or
// the uncertain one while it has none, with the steps recorded so far) and a new one is run.
// With `reconcile_only` the recorded result, or the uncertain one, and nothing runs.
async::Task<Result<json::Value>> execute(OperationContext context, json::Value params);
// The recorded result of the call the scope names, or null while there is none.
async::Task<Result<json::Value>> reconcile(OperationContext context, json::Value params);

}  // namespace kovra::runtime::device_tools
