#pragma once
// The one way the runtime asks the person to share the screen, whoever asks: the desktop app's
// `native.connect` and a run's desktop tool. One request at a time; the accessibility check comes
// first, then the capture helper's consent dialog, all within two minutes and cancellable by the
// caller or by `native.disconnect`. However it ends, observations made before it can no longer be
// acted on; a failed one also ends whatever sharing is left.

#include <memory>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::computer {

// Whether the person allows the computer in Settings, read through the store's job runner.
async::Task<Result<bool>> computer_enabled(std::shared_ptr<services::RuntimeServices> services);

// Whether a status record of the computer session says a screen is shared.
bool is_connected(const json::Value& status);

// The accessibility check, on the blocking pool (it may wait for its probe).
async::Task<Result<void>> check_trusted(std::shared_ptr<services::RuntimeServices> services);

// The session's status once the person shared a screen. Fails with "permission_request_pending"
// while another request waits, "capability_disabled" when the computer is off in Settings,
// "__cancelled" when `cancel` (or a disconnect) ended the wait, and otherwise with the failure the
// person reads (a time-out, a refused dialog, missing accessibility).
async::Task<Result<json::Value>> request_consent(std::shared_ptr<services::RuntimeServices> services,
                                                 async::CancellationToken cancel);

}  // namespace kovra::runtime::computer
