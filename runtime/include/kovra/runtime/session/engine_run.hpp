#pragma once
// The engine's part of a hosted run: from the run's stored rows to the end of the engine's drive.

#include <memory>
#include <string>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/session/runs.hpp"

namespace kovra::runtime::session {

// Drives the run to its end; the engine records the run's status. Answers the engine's outcome.
async::Task<Result<void>> run_engine(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                     std::string run_id, async::CancellationToken cancellation);

}  // namespace kovra::runtime::session
