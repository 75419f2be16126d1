#pragma once
// The wait of a run of the product's own model service for the app's managed session. A run that
// nobody asked for over the protocol (a parent woken at start-up by its helpers' reports, a child
// agent taken up at start-up) can come before the app has signed in; it waits for the session in
// the run registry, where a stop reaches it, and fails once the wait has run out rather than
// staying `running` with nothing to drive it.

#include <chrono>
#include <memory>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/async/clock.hpp"
#include "kovra/base/async/task.hpp"
#include "kovra/runtime/services/credentials.hpp"

namespace kovra::runtime::services {

// How long such a run waits. The app signs in within a few seconds of its start.
inline constexpr std::chrono::milliseconds kManagedSessionWait = std::chrono::seconds(60);

// kManagedSessionWait, or shorter through KOVRA_RUN_TEST_LIMITS ("session_wait_ms=N") for tests.
std::chrono::milliseconds managed_session_wait();

enum class SessionWait { signed_in, stopped, timed_out };

// Until `credentials` hold a managed session, `stop` is cancelled or `limit` has passed on `clock`,
// whichever comes first; a stop is looked at first, then the session. `credentials` are read only
// as the wait begins.
async::Task<SessionWait> wait_for_managed_session(const Credentials& credentials,
                                                  async::CancellationToken stop,
                                                  std::shared_ptr<const async::Clock> clock,
                                                  std::chrono::milliseconds limit);

}  // namespace kovra::runtime::services
