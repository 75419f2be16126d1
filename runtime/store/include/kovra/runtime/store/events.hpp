#pragma once
// The durable event feed of the desktop app (`runtime_events`): appends, the cursor the app
// replays from, pages of events after a cursor, and the delivery of appended events to the app
// only once the transaction that wrote them has committed.
//
// None of the table operations opens a transaction: an append made inside the caller's
// transaction is part of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

inline constexpr std::int64_t kEventProtocolVersion = 3;
inline constexpr std::int64_t kEventPageSize = 500;

// A fresh version-4 UUID, lower-case 8-4-4-4-12 form.
Result<std::string> new_uuid();

// Inserts one event and returns its record in append order: protocol_version, id, sequence, kind,
// conversation_id, run_id, data (the payload as given, not re-read). `created_at` is the row's
// time; empty: now.
Result<json::Object> append_event(sqlite::Database& db, std::string_view kind, std::string_view conversation_id,
                                  std::string_view run_id, const json::Value& payload,
                                  std::string_view created_at = {});
Result<json::Object> append_event(Store::Locked& store, std::string_view kind, std::string_view conversation_id,
                                  std::string_view run_id, const json::Value& payload);

// The largest sequence ever assigned (SQLite's AUTOINCREMENT mark), 0 before the first event.
Result<std::int64_t> event_cursor(sqlite::Database& db);
Result<std::int64_t> event_cursor(Store::Locked& store);

// At most 500 events after `after`, in sequence order, as records in read order: protocol_version,
// sequence, id, conversation_id, run_id, kind, data (null when the stored text is not one JSON value).
Result<json::Array> events_after(Store::Locked& store, std::int64_t after);

// One stored event of a conversation as its engine reads it back: the payload is the stored text.
struct StoredEvent {
  std::int64_t sequence = 0;
  std::string run_id;
  std::string kind;
  std::string payload;
};
// At most `limit` events of the conversation after `after`, in sequence order.
Result<std::vector<StoredEvent>> conversation_events_after(sqlite::Database& db, std::string_view conversation_id,
                                                           std::int64_t after, std::int64_t limit);
// The payload text of the run's newest `context.stats` event; none before its first.
Result<std::optional<std::string>> latest_run_context_stats(sqlite::Database& db, std::string_view run_id);

// The record of the event on the statement's current row, in that read order, from the columns
// `sequence, id, conversation_id, run_id, kind, payload` selected in that order.
json::Object event_record(sqlite::Statement& row);

// Hands appended events to the app only after their transaction committed. An event appended
// inside a transaction is held until `settle` runs with no transaction open; it is delivered when
// its row is there, dropped when the transaction rolled it back. So the app never sees an event
// whose row does not exist, and never sees one sequence number twice although SQLite may give a
// rolled-back number to a later event. Delivery itself waits for the hold to let the store go
// (`Store::Locked::deliver_after_release`): the deliverer never runs under the store's mutex.
class EventFeed {
 public:
  using Deliver = EventDeliver;
  // `lost`: called with the commit's failure when writes whose callers went on without waiting
  // for their commit (deferred jobs, `store_jobs.hpp`) could not be committed, taking events with
  // them.
  using Lost = std::function<void(const Error&)>;
  explicit EventFeed(Deliver deliver, Lost lost = {})
      : deliver_(std::move(deliver)), lost_(std::move(lost)) {}

  // Appends through `append_event`; delivered once the store is let go when no transaction is
  // open, held otherwise.
  Result<json::Object> publish(Store::Locked& store, std::string_view kind, std::string_view conversation_id,
                               std::string_view run_id, const json::Value& payload);
  // Holds records an operation returned from inside a transaction it does not own.
  void hold(json::Object record) { held_.push_back(std::move(record)); }
  // Delivers the held events that committed (once the store is let go) and forgets the rest. Does
  // nothing while a transaction is still open. When an event's row cannot be read back, that event
  // and the ones after it stay held for the next settle and the failure is answered; what was
  // delivered stays delivered.
  Result<void> settle(Store::Locked& store);
  std::size_t held() const noexcept { return held_.size(); }
  void lose(const Error& failure) const {
    if (lost_) lost_(failure);
  }

 private:
  // Whether the held record's row exists.
  static Result<bool> committed(Store::Locked& store, const json::Object& record);
  // Marks in `found` which of the held records, in rising sequence order, have their row, from one
  // read of the rows in their range; stops at the first failed step.
  Result<void> committed_run(Store::Locked& store, std::vector<bool>& found) const;

  Deliver deliver_;
  Lost lost_;
  std::vector<json::Object> held_;
};

}  // namespace kovra::runtime::store
