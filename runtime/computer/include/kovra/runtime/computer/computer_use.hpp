#pragma once
// Taking the person's computer back, whoever asks: `native.disconnect`, and turning the computer
// off in Settings. Runs lose the screen first, so none acts on it while the sharing ends.

#include <memory>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::computer {

// Every active run loses the computer, and a `native.connect` still waiting for the person ends.
void interrupt_computer_use(services::RuntimeServices& services);

// Ends the sharing and forgets what the desktop driver keeps; the session's status afterwards.
async::Task<Result<json::Value>> disconnect_computer(std::shared_ptr<services::RuntimeServices> services);

}  // namespace kovra::runtime::computer
