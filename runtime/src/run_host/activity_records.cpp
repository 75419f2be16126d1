// Activity rows and their `snapshot.changed` events.

#include "kovra/runtime/run_host/activity_records.hpp"

#include "kovra/runtime/activity_words.hpp"
#include "kovra/runtime/rpc/stdout_writer.hpp"
#include "kovra/runtime/run_host/event_publisher.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/activities.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::run_host {

namespace {

using agent_types::activity::Activity;

// The row and its `snapshot.changed` event in one transaction, one synced commit instead of two;
// the line leaves after the commit and before the lock is released, so lines keep sequence order.
// When the event cannot be stored the row is rolled back with it and the error returned: nothing
// was announced, so nothing is missing from the replay.
template <class Title>
Result<void> record_and_announce(const store::Store& store, std::string_view conversation_id,
                                 std::string_view run_id, std::string_view kind, const std::optional<std::string>& detail,
                                 const std::optional<Activity>& stored, Title title_of) {
  auto locked = store.lock();
  KOVRA_TRY(auto tx, locked.transaction(sqlite::Begin::immediate));
  const std::string title = title_of(locked);
  KOVRA_TRY(auto record, store::record_activity(locked.connection(), run_id, conversation_id, kind, title, detail, stored));
  json::Object data;
  data.emplace("activity", std::move(record));
  KOVRA_TRY(auto event, store::append_event(locked, "snapshot.changed", conversation_id, run_id, json::Value(std::move(data))));
  KOVRA_TRY_VOID(tx.commit());
  rpc::write_line(event_line(std::move(event)));
  return ok();
}

}  // namespace

Result<void> record_activity(const store::Store& store, std::string_view conversation_id, std::string_view run_id,
                             std::string_view kind, std::string_view title, const std::optional<std::string>& detail) {
  return record_and_announce(store, conversation_id, run_id, kind, detail, std::nullopt,
                             [title](store::Store::Locked&) { return std::string(title); });
}

Result<void> record_tool_activity(const store::Store& store, std::string_view conversation_id,
                                  std::string_view run_id, std::string_view kind,
                                  const std::optional<Activity>& activity, const std::optional<std::string>& detail) {
  return record_and_announce(store, conversation_id, run_id, kind, detail, activity,
                             [&](store::Store::Locked& locked) {
                               Activity worded;
                               worded.kind = "thinking";
                               if (activity) worded = *activity;
                               const auto locale = store::run_locale(locked, run_id);
                               return activity_words::sentence(worded, locale);
                             });
}

Result<void> record_run_string_activity(const store::Store& store, std::string_view conversation_id,
                                        std::string_view run_id, std::string_view kind, std::string_view key,
                                        const std::optional<std::string>& detail) {
  return record_and_announce(store, conversation_id, run_id, kind, detail, std::nullopt,
                             [&](store::Store::Locked& locked) {
                               const auto locale = store::run_locale(locked, run_id);
                               return activity_words::run_text(key, locale);
                             });
}

}  // namespace kovra::runtime::run_host
