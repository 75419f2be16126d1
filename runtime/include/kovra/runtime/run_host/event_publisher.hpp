#pragma once
// The publisher of the runtime's events outside a journal transaction: every event becomes a row
// of `runtime_events` first and a line on standard output second, both under the store lock, so
// lines leave in sequence order and a missed line is still served by `events.list`.

#include <functional>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::run_host {

// The exit status of a process whose event could not be made durable.
inline constexpr int kEventInsertFailedStatus = 74;

// Stores the event and writes its line. Never returns a failure: when the row cannot be inserted
// the process ends at once with status 74, writing nothing for that event. The caller must not
// hold the store lock.
void publish_event(const store::Store& store, std::string_view kind, std::string_view conversation_id,
                   std::string_view run_id, json::Value data);

// The event line of a record: {"event": record}.
json::Object event_line(json::Object record);

// For tests: called instead of ending the process when an insert fails; restores the default
// when given an empty function.
void on_insert_failure_for_tests(std::function<void()> handler);

}  // namespace kovra::runtime::run_host
