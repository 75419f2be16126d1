#pragma once
// The publisher of the runtime's events outside the engine's journal: every event becomes a row of
// `runtime_events` inside a job of the store first, and a line on standard output second, once
// the job let the store go (lines still leave in sequence order, and a missed line is still
// served by `events.list`). Inside a transaction the line waits for the commit.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kovra/base/async/task.hpp"
#include "kovra/base/json.hpp"
#include "kovra/runtime/store/store_jobs.hpp"

namespace kovra::runtime::store {

// The exit status of a process whose event could not be made durable.
inline constexpr int kEventInsertFailedStatus = 74;

// A job runner over `store` whose feed writes each event as a line the moment it may leave.
std::shared_ptr<store::Jobs> line_jobs(std::shared_ptr<store::Store> store, async::Executor pool);

// Inside a job: stores the event and hands it to the job's feed. Never returns a failure: when the
// row cannot be inserted the process ends with status 74, writing nothing for that event, once it
// said why (`logging::end_for_store_failure`).
void publish_event(store::Store::Locked& store, store::EventFeed& feed, std::string_view kind,
                   std::string_view conversation_id, std::string_view run_id, const json::Value& data);

// The same as a job of its own, of `job_kind` (`deferred` for an event the caller need not see
// committed before it goes on).
async::Task<void> publish_event(std::shared_ptr<store::Jobs> jobs, std::string kind, std::string conversation_id,
                                std::string run_id, json::Value data,
                                store::JobKind job_kind = store::JobKind::plain);

// The event line of a record: {"event": record}.
json::Object event_line(json::Object record);

// For tests: called instead of ending the process when an insert fails; restores the default
// when given an empty function.
void on_insert_failure_for_tests(std::function<void()> handler);

}  // namespace kovra::runtime::store
