// The action step journal: intents before dispatch, receipts after.

#include "kovra/runtime/store/action_steps.hpp"

#include <limits>
#include <string>

#include <boost/json.hpp>

#include "kovra/agent_core/invocation.hpp"

namespace kovra::runtime::store::steps {

using agent_core::invocation::JournalUnavailable;

// Journals each step of an invocation in two moves: a row goes in as 'dispatching' with no receipt
// before the step is sent, and becomes 'recorded' once its receipt arrives. Reading returns the
// rows in index order and marks a step whose receipt never came as uncertain, since it may or may
// not have taken effect. Refusals and database failures alike come back as the same
// journal-unavailable error, so a caller cannot tell them apart.
Result<void> begin(sqlite::Database& db, std::string_view invocation_id, std::uint64_t index,
                   const json::Value& action) {
  // SQLite integers are signed 64-bit; an index of 2^63 or more would be stored as a negative
  // number.
  if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return JournalUnavailable::error();
  auto stmt = db.prepare("INSERT INTO action_steps(invocation_id, step_index, action, receipt, state) "
                         "VALUES(?1, ?2, ?3, NULL, 'dispatching')");
  if (!stmt) return JournalUnavailable::error();
  if (!stmt->bind_text(1, invocation_id) || !stmt->bind_int64(2, static_cast<std::int64_t>(index)) ||
      !stmt->bind_text(3, json::to_string(action)) || !stmt->run()) {
    return JournalUnavailable::error();
  }
  return ok();
}

Result<void> finish(sqlite::Database& db, std::string_view invocation_id, std::uint64_t index,
                    const json::Value& receipt) {
  if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return JournalUnavailable::error();
  // The state condition lets a receipt be written once: a second finish matches no row and leaves
  // the first receipt in place.
  auto stmt = db.prepare("UPDATE action_steps SET receipt=?3, state='recorded' WHERE invocation_id=?1 AND "
                         "step_index=?2 AND state='dispatching'");
  if (!stmt) return JournalUnavailable::error();
  if (!stmt->bind_text(1, invocation_id) || !stmt->bind_int64(2, static_cast<std::int64_t>(index)) ||
      !stmt->bind_text(3, json::to_string(receipt)) || !stmt->run()) {
    return JournalUnavailable::error();
  }
  // Zero changed rows means the step was never begun or is already recorded; both are errors
  // rather than a silent success.
  if (db.changes() != 1) return JournalUnavailable::error();
  return ok();
}

Result<json::Array> read(sqlite::Database& db, std::string_view invocation_id) {
  auto stmt = db.prepare("SELECT step_index, action, receipt, state FROM action_steps WHERE invocation_id=?1 "
                         "ORDER BY step_index ASC");
  if (!stmt || !stmt->bind_text(1, invocation_id)) return JournalUnavailable::error();
  json::Array records;
  for (;;) {
    auto row = stmt->step();
    if (!row) return JournalUnavailable::error();
    if (!*row) return records;
    const std::int64_t index = stmt->column_int64(0);
    // A negative index would turn into a huge number in the unsigned cast below.
    if (index < 0) return JournalUnavailable::error();
    auto action = json::parse(stmt->column_text(1));
    if (!action) return JournalUnavailable::error();
    json::Value receipt;
    // A missing receipt leaves the value as JSON null, which a stored receipt can also be.
    if (!stmt->column_is_null(2)) {
      auto parsed = json::parse(stmt->column_text(2));
      if (!parsed) return JournalUnavailable::error();
      receipt = std::move(*parsed);
    }
    // The column check separates the two: a receipt stored as the text `null` parses to null yet
    // still counts as recorded.
    const bool recorded = !receipt.is_null() || !stmt->column_is_null(2);
    json::Object record;
    // Invocation "a" at index 2 gives the step id "a:2".
    record["step_id"] = std::string(invocation_id) + ":" + std::to_string(index);
    record["index"] = static_cast<std::uint64_t>(index);
    record["action"] = std::move(*action);
    record["receipt"] = std::move(receipt);
    record["state"] = std::string(stmt->column_text(3));
    record["outcome"] = recorded ? "recorded" : "uncertain";
    records.emplace_back(std::move(record));
  }
}

}  // namespace kovra::runtime::store::steps
