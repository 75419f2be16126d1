#pragma once
// Whether a run's desktop tool may touch the screen now: the person allows the computer in
// Settings, this computer can run the capture helper, the runtime may use the accessibility bus,
// and a screen is shared. When none is shared yet the run asks the person through the capture
// helper's consent dialog and waits (at most two minutes) as a run waits for any answer of the
// person. A run that used a sharing which then ended is refused for the rest of the run. Each
// refusal is the error the tool's result is made from; a setup the person has to act on is an
// observation failure with its own code and Vietnamese title and message.

#include <chrono>
#include <memory>
#include <string>

#include "kovra/agent_core/ports.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/base/result.hpp"

namespace kovra::runtime::services {
struct RuntimeServices;
}

namespace kovra::runtime::computer {

inline constexpr std::chrono::seconds kConsentWait{120};

// The check, in its fixed order; the connected case costs one status query. Cancelling the
// context's token ends a wait for the person with "__cancelled"; the person's time does not count
// against the call's deadline.
async::Task<Result<void>> evaluate(std::shared_ptr<services::RuntimeServices> services, std::string conversation_id,
                                   std::string run_id, agent_core::ports::ExecuteContext context);

// The failure the person reads for an error of the sharing's setup (a refused or failed connect).
Error setup_failure(const Error& error);

// The failure of a consent the person did not give within kConsentWait.
Error consent_timeout();

// The refusal of a run whose sharing ended: the run does not ask again.
Error session_ended();

// The refusal on a machine without a desktop to lend (no X display answers, or no capture helper).
Error desktop_unsupported();

}  // namespace kovra::runtime::computer
