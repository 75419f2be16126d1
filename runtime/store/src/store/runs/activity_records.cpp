// Activity rows and their `snapshot.changed` events.

#include "kovra/runtime/store/activity_records.hpp"

#include "kovra/runtime/store/activities.hpp"
#include "kovra/runtime/store/activity_words.hpp"
#include "kovra/runtime/store/event_publisher.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/runs.hpp"

namespace kovra::runtime::store {

namespace {

using agent_types::activity::Activity;

// The row and its `snapshot.changed` event in one transaction (the job's, or one of their own), one
// synced commit instead of two; the line leaves after the commit, before the job lets the store
// go, so lines keep sequence order. A row that cannot be written is the caller's error; an event
// that cannot be stored ends the process, as for every published event: a feed that refuses rows
// can tell the app nothing more, and failing the run over its status line would hide that.
template <class Title>
Result<void> record_and_announce(store::Store::Locked& store, store::EventFeed& feed, std::string_view conversation_id,
                                 std::string_view run_id, std::string_view kind,
                                 const std::optional<std::string>& detail, const std::optional<Activity>& stored,
                                 Title title_of) {
  KOVRA_TRY(auto tx, store.transaction_or_join(sqlite::Begin::immediate));
  const std::string title = title_of(store);
  KOVRA_TRY(auto record,
            store::record_activity(store.connection(), run_id, conversation_id, kind, title, detail, stored));
  json::Object data;
  data.emplace("activity", std::move(record));
  store::publish_event(store, feed, "snapshot.changed", conversation_id, run_id, json::Value(std::move(data)));
  return tx.commit();
}

}  // namespace

Result<void> record_activity(store::Store::Locked& store, store::EventFeed& feed, std::string_view conversation_id,
                             std::string_view run_id, std::string_view kind, std::string_view title,
                             const std::optional<std::string>& detail) {
  return record_and_announce(store, feed, conversation_id, run_id, kind, detail, std::nullopt,
                             [title](store::Store::Locked&) { return std::string(title); });
}

Result<void> record_tool_activity(store::Store::Locked& store, store::EventFeed& feed,
                                  std::string_view conversation_id, std::string_view run_id, std::string_view kind,
                                  const std::optional<Activity>& activity, const std::optional<std::string>& detail) {
  return record_and_announce(store, feed, conversation_id, run_id, kind, detail, activity,
                             [&](store::Store::Locked& locked) {
                               Activity worded;
                               worded.kind = "thinking";
                               if (activity) worded = *activity;
                               const auto locale = store::run_locale(locked, run_id);
                               return store::activity_words::sentence(worded, locale);
                             });
}

Result<void> record_run_string_activity(store::Store::Locked& store, store::EventFeed& feed,
                                        std::string_view conversation_id, std::string_view run_id,
                                        std::string_view kind, std::string_view key,
                                        const std::optional<std::string>& detail) {
  return record_and_announce(store, feed, conversation_id, run_id, kind, detail, std::nullopt,
                             [&](store::Store::Locked& locked) {
                               const auto locale = store::run_locale(locked, run_id);
                               return store::activity_words::run_text(key, locale);
                             });
}

}  // namespace kovra::runtime::store
