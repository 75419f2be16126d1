#pragma once
// The announcement of a run's start, the same whichever road started the run (the app's start, a
// conversation woken for its reports, a helper's next run): `run.started` carrying the
// conversation's execution record for that run.

#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

class EventFeed;

// Inside the job (and transaction) that wrote the run's rows: reads the execution record and
// publishes `run.started`, whose line leaves once that transaction committed. A record that cannot
// be read is the caller's error; an event that cannot be stored ends the process
// (`event_publisher.hpp`), as every published event does.
Result<void> announce_run_started(Store::Locked& store, EventFeed& feed, std::string_view conversation_id,
                                  std::string_view run_id);

}  // namespace kovra::runtime::store
