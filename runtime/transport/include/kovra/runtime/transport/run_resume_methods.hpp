#pragma once
// `run.resume`: a new run that continues an interrupted or failed one from its journal.

#include "kovra/runtime/transport/routes.hpp"

namespace kovra::runtime::transport::handlers {

async::Task<Result<json::Value>> run_resume(Context context);

}  // namespace kovra::runtime::transport::handlers
