// The announcement of a run's start.

#include "kovra/runtime/store/run_started.hpp"

#include <optional>
#include <string>

#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/events.hpp"

namespace kovra::runtime::store {

// The event carries the conversation's execution as read back from the store for this run, so it
// shows the rows as they stand at the call. If that read fails, its error is returned and nothing
// is published.
Result<void> announce_run_started(Store::Locked& store, EventFeed& feed, std::string_view conversation_id,
                                  std::string_view run_id) {
  KOVRA_TRY(auto execution,
            conversation_execution(store.connection(), conversation_id, std::optional<std::string>(run_id)));
  publish_event(store, feed, "run.started", conversation_id, run_id, json::Value(std::move(execution)));
  return ok();
}

}  // namespace kovra::runtime::store
