#pragma once
// The methods that stop work: `run.cancel` asks a run to stop and answers at once,
// `run.stop_and_wait` (a host method) asks and answers once the run has really ended, and
// `agent.stop` stops an agent conversation with the helpers below it. `run.cancel` is declared
// with the other handlers in handlers.hpp.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> run_stop_and_wait(Context context);
async::Task<Result<json::Value>> agent_stop(Context context);

}  // namespace kovra::runtime::transport::handlers
