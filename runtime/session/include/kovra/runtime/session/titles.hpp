#pragma once
// The model-made title of a conversation after its first run: eligibility, the title request
// under a deadline, and the compare-and-set that stores it only over the placeholder.

#include <memory>
#include <string>

#include "kovra/agent_types/settings.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/runtime_services.hpp"

namespace kovra::runtime::session {

// Starts the title task on `executor` when the conversation still has its placeholder title and
// one user message; returns once that is known, without waiting for the title.
async::Task<void> schedule_title(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                 std::string run_id, agent_types::settings::Settings settings,
                                 async::Executor executor);

}  // namespace kovra::runtime::session
