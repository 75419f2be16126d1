// The runtime event table and the after-commit delivery of its events.

#include "kovra/runtime/store/events.hpp"

#include <cstdio>
#include <vector>

#include <boost/json.hpp>

#include "kovra/base/sqlite_bind.hpp"
#include "kovra/base/uuid.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Events are written as rows of runtime_events and reach the deliverer once their row is known to
// be committed. publish() inserts the row and, outside a transaction, passes the record straight
// to deliver_after_release; inside one, it keeps the record in held_. settle() has to be called
// after that transaction has ended: it looks up which held rows are still there, delivers those
// and drops the ones rolled back. The free functions read stored events back by sequence,
// conversation or run.
Result<std::string> new_uuid() { return uuid::v4(); }

// The returned record is built from the arguments, not read back, and carries no created_at. An
// empty created_at stores the current time.
Result<json::Object> append_event(sqlite::Database& db, std::string_view kind, std::string_view conversation_id,
                                  std::string_view run_id, const json::Value& payload, std::string_view created_at) {
  KOVRA_TRY(std::string id, new_uuid());
  KOVRA_TRY(auto stmt,
            db.prepare_pooled("INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"));
  KOVRA_TRY_VOID(stmt.bind_text(1, id));
  KOVRA_TRY_VOID(stmt.bind_text(2, conversation_id));
  KOVRA_TRY_VOID(stmt.bind_text(3, run_id));
  KOVRA_TRY_VOID(stmt.bind_text(4, kind));
  KOVRA_TRY_VOID(stmt.bind_text(5, json::to_string(payload)));
  KOVRA_TRY_VOID(created_at.empty() ? stmt.bind_text(6, now_rfc3339()) : stmt.bind_text(6, created_at));
  KOVRA_TRY_VOID(stmt.run());
  json::Object record;
  record["protocol_version"] = kEventProtocolVersion;
  record["id"] = id;
  // sequence is the table's INTEGER PRIMARY KEY and so its rowid; this has to be read before
  // anything else inserts on the connection.
  record["sequence"] = db.last_insert_rowid();
  record["kind"] = kind;
  record["conversation_id"] = conversation_id;
  record["run_id"] = run_id;
  record["data"] = payload;
  return record;
}

Result<json::Object> append_event(Store::Locked& store, std::string_view kind, std::string_view conversation_id,
                                  std::string_view run_id, const json::Value& payload) {
  return append_event(store.connection(), kind, conversation_id, run_id, payload);
}

// AUTOINCREMENT keeps the highest number given out in sqlite_sequence, so the cursor does not fall
// back when events are deleted. Before the first event there is no such row and the answer is 0.
Result<std::int64_t> event_cursor(sqlite::Database& db) {
  return db.query_int64("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name='runtime_events'),0)");
}

Result<std::int64_t> event_cursor(Store::Locked& store) { return event_cursor(store.connection()); }

// One call gives at most 500 events; a reader goes on by passing the last sequence it received.
Result<json::Array> events_after(Store::Locked& store, std::int64_t after) {
  KOVRA_TRY(auto stmt, sqlite::bound(store.connection(),
                                     "SELECT sequence, id, conversation_id, run_id, kind, payload FROM "
                                     "runtime_events WHERE sequence>?1 ORDER BY sequence ASC LIMIT 500",
                                     after));
  json::Array page;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return page;
    page.emplace_back(event_record(stmt));
  }
}

// SQLite takes a negative limit as no limit. The payload stays JSON text here, unlike in
// event_record.
Result<std::vector<StoredEvent>> conversation_events_after(sqlite::Database& db, std::string_view conversation_id,
                                                           std::int64_t after, std::int64_t limit) {
  KOVRA_TRY(auto stmt, sqlite::bound(db,
                                     "SELECT sequence, run_id, kind, payload FROM runtime_events "
                                     "WHERE conversation_id=?1 AND sequence>?2 ORDER BY sequence LIMIT ?3",
                                     conversation_id, after, limit));
  std::vector<StoredEvent> events;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return events;
    events.push_back({stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(stmt.column_text(2)),
                      std::string(stmt.column_text(3))});
  }
}

Result<std::optional<std::string>> latest_run_context_stats(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, sqlite::bound(db,
                                     "SELECT payload FROM runtime_events WHERE run_id=?1 AND kind='context.stats' "
                                     "ORDER BY sequence DESC LIMIT 1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Columns are read by position, so the SELECT has to list sequence, id, conversation_id, run_id,
// kind and payload in this order.
json::Object event_record(sqlite::Statement& row) {
  json::Object record;
  record["protocol_version"] = kEventProtocolVersion;
  record["sequence"] = row.column_int64(0);
  record["id"] = row.column_text(1);
  record["conversation_id"] = row.column_text(2);
  record["run_id"] = row.column_text(3);
  record["kind"] = row.column_text(4);
  auto data = json::parse(row.column_text(5));
  // A payload that does not parse becomes null, so one bad row does not fail the whole page.
  record["data"] = data ? std::move(*data) : json::Value();
  return record;
}

Result<json::Object> EventFeed::publish(Store::Locked& store, std::string_view kind, std::string_view conversation_id,
                                        std::string_view run_id, const json::Value& payload) {
  KOVRA_TRY(auto record, append_event(store, kind, conversation_id, run_id, payload));
  // With autocommit on, no transaction is open and the insert has already committed by itself;
  // otherwise a rollback could still undo it.
  if (store.connection().autocommit()) {
    store.deliver_after_release(deliver_, std::vector<json::Object>{record});
  } else {
    held_.push_back(record);
  }
  return record;
}

Result<bool> EventFeed::committed(Store::Locked& store, const json::Object& record) {
  const auto* sequence = record.if_contains("sequence");
  const auto* id = record.if_contains("id");
  if (sequence == nullptr || !sequence->is_int64() || id == nullptr || !id->is_string()) return false;
  // A rollback also gives the sequence number back, so a later event may hold it; the id tells the
  // two apart.
  return sqlite::ask(store.connection(), "SELECT 1 FROM runtime_events WHERE sequence=?1 AND id=?2",
                     sequence->as_int64(), std::string_view(id->as_string()));
}

namespace {

// The held record's sequence number, or 0 when it has none.
std::int64_t sequence_of(const json::Object& record) {
  const auto* sequence = record.if_contains("sequence");
  return sequence != nullptr && sequence->is_int64() ? sequence->as_int64() : 0;
}

// Whether each record's sequence number is above the one before it: then one ordered read of
// their range settles them all.
bool rising(const std::vector<json::Object>& records) {
  // Starting from 0 makes a record without a sequence number fail the test too. Held 7, 8, 8,
  // where the first 8 was rolled back and its number reused, is not rising either.
  std::int64_t last = 0;
  for (const auto& record : records) {
    const std::int64_t sequence = sequence_of(record);
    if (sequence <= last) return false;
    last = sequence;
  }
  return true;
}

}  // namespace

// Walks the held records and the rows side by side, both in sequence order. Held 4, 6, 7 against
// rows 4, 5, 7 gives true, false, true: for 6 the walk steps past 5, stops at 7 and stays there
// for the next record. After a failed step, `found` covers just the records before it.
Result<void> EventFeed::committed_run(Store::Locked& store, std::vector<bool>& found) const {
  KOVRA_TRY(auto rows, sqlite::bound(store.connection(),
                                     "SELECT sequence, id FROM runtime_events WHERE sequence BETWEEN ?1 AND ?2 "
                                     "ORDER BY sequence",
                                     sequence_of(held_.front()), sequence_of(held_.back())));
  KOVRA_TRY(bool row, rows.step());
  for (const auto& record : held_) {
    const std::int64_t sequence = sequence_of(record);
    while (row && rows.column_int64(0) < sequence) {
      KOVRA_TRY(row, rows.step());
    }
    const auto* id = record.if_contains("id");
    found.push_back(row && rows.column_int64(0) == sequence && id != nullptr && id->is_string() &&
                    rows.column_text(1) == std::string_view(id->as_string()));
  }
  return ok();
}

Result<void> EventFeed::settle(Store::Locked& store) {
  // While a transaction is open its rows can still be rolled back, so nothing is decided yet.
  if (!store.connection().autocommit() || held_.empty()) return ok();
  std::size_t settled = 0;
  Result<void> out = ok();
  std::vector<bool> found;
  found.reserve(held_.size());
  {
    // One read transaction for every look-up: on its own each would take and drop the database's
    // locks, which costs more than the look-up when a batch of streamed pieces settles.
    auto reading = sqlite::Transaction::begin(store.connection());
    if (rising(held_)) {
      out = committed_run(store, found);
      settled = found.size();
    }
    // Does the work for records that are not rising; a completed committed_run has settled them
    // all, and a failed one has put its error in `out`.
    for (; out && settled < held_.size(); ++settled) {
      auto committed = this->committed(store, held_[settled]);
      // A read-back that fails says nothing about the row: this event and the ones after it wait
      // for the next settle, in order.
      if (!committed) {
        out = std::move(committed).error();
        break;
      }
      found.push_back(*committed);
    }
    // Ended by COMMIT, which writes nothing here: a rollback would count as one for every change
    // counter of the connection, as if the task's state had changed.
    if (reading) (void)reading->commit();
  }
  std::vector<json::Object> delivered;
  delivered.reserve(settled);
  for (std::size_t i = 0; i < settled; ++i) {
    if (found[i]) delivered.push_back(std::move(held_[i]));
  }
  // Settled records leave the queue whether their row was found or not; the unsettled ones keep
  // their order.
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(settled));
  // Done even when `out` holds an error: these rows were confirmed before the failure.
  if (!delivered.empty()) store.deliver_after_release(deliver_, std::move(delivered));
  return out;
}

}  // namespace kovra::runtime::store
