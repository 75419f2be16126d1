#pragma once
// Conversation resources the relay still lacks, uploaded from the state database: the outbox ticker
// starts a pass every second and the pass itself decides whether it may run (at most one at a
// time, one start in any five seconds, only while this host's session is ready and the relay takes
// resources at all).

#include <chrono>
#include <memory>

#include "kovra/base/async/task.hpp"

namespace kovra::runtime::remote_host {

class RemoteHost;

// No pass starts sooner than this after the start of the previous one.
inline constexpr auto kBackfillInterval = std::chrono::seconds(5);

// One pass: the relay's feature (once a session), the outbox seeded with every conversation that
// has resources (once a session), then each pending resource read, checked and uploaded in turn.
// Failures are never reported; a resource whose stored content fails its check is logged once and
// left alone for the rest of the process.
async::Task<void> backfill_resources(std::shared_ptr<RemoteHost> host);

}  // namespace kovra::runtime::remote_host
