#pragma once
// The run's visible "what it is doing now" line: one activity row recorded with its announcement,
// `snapshot.changed` carrying the row, in one transaction (the job's when it has one). Each runs
// inside a job of the store and answers the row's database error; an event that cannot be stored
// ends the process (`event_publisher.hpp`). The three differ only in where the row's title comes
// from.

#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_types/activity.hpp"
#include "kovra/base/result.hpp"
#include "kovra/runtime/store/events.hpp"

namespace kovra::runtime::store {

// The title is given.
Result<void> record_activity(store::Store::Locked& store, store::EventFeed& feed, std::string_view conversation_id,
                             std::string_view run_id, std::string_view kind, std::string_view title,
                             const std::optional<std::string>& detail);

// The title is the activity's sentence in the run's language ("thinking" when none is given; the
// row then keeps a null activity).
Result<void> record_tool_activity(store::Store::Locked& store, store::EventFeed& feed,
                                  std::string_view conversation_id, std::string_view run_id, std::string_view kind,
                                  const std::optional<agent_types::activity::Activity>& activity,
                                  const std::optional<std::string>& detail);

// The title is the run phrase `key` in the run's language, the empty text when there is none.
Result<void> record_run_string_activity(store::Store::Locked& store, store::EventFeed& feed,
                                        std::string_view conversation_id, std::string_view run_id,
                                        std::string_view kind, std::string_view key,
                                        const std::optional<std::string>& detail);

}  // namespace kovra::runtime::store
