#pragma once
// The methods that change a run while it works, without stopping it: `run.input` queues a
// steering or follow-up message, `run.model` switches its model settings. Each only leaves the
// change where the run picks it up; the reply confirms that it is queued.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> run_input(Context context);
async::Task<Result<json::Value>> run_model(Context context);

}  // namespace kovra::runtime::transport::handlers
