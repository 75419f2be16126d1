// Activities. The structured activity is compared as its compact JSON text, so two activities
// fold together only when they would be worded the same.

#include "kovra/runtime/store/activities.hpp"

#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// Built from the values just written, so the caller gets the record without a second read. Absent
// detail and activity appear as JSON null.
json::Object activity_record(std::string_view id, std::string_view run_id, std::string_view kind,
                             std::string_view title, const std::optional<std::string>& detail,
                             const std::optional<agent_types::activity::Activity>& activity,
                             std::string_view created_at) {
  json::Object record;
  record["id"] = id;
  record["run_id"] = run_id;
  record["kind"] = kind;
  record["title"] = title;
  record["detail"] = detail ? json::Value(json::String(*detail)) : json::Value();
  record["activity"] = activity ? activity->to_value() : json::Value();
  record["created_at"] = created_at;
  return record;
}

}  // namespace

// Folds the activity into the run's newest row or inserts a new one. The read and the write that
// depends on it belong together; record_and_announce calls this inside its transaction.
Result<json::Object> record_activity(sqlite::Database& db, std::string_view run_id, std::string_view conversation_id,
                                     std::string_view kind, std::string_view title,
                                     const std::optional<std::string>& detail,
                                     const std::optional<agent_types::activity::Activity>& activity) {
  const std::optional<std::string> text = activity ? std::optional<std::string>(activity->to_json()) : std::nullopt;
  // Only the newest row can take the fold: activities A, A leave one row, while A, B, A leave
  // three.
  KOVRA_TRY(auto latest, detail::bound(db,
                                       "SELECT id, kind, title, detail, activity, created_at FROM activities "
                                       "WHERE run_id=?1 ORDER BY rowid DESC LIMIT 1",
                                       run_id));
  KOVRA_TRY(const bool found, latest.step());
  // The detail is not compared, so a different detail alone does not make a new row. Two absent
  // activities count as equal.
  if (found && latest.column_text(1) == kind && latest.column_text(2) == title &&
      detail::optional_text(latest, 4) == text) {
    // Copied out because SQLite keeps column text valid only while the statement stays on its row.
    const std::string id(latest.column_text(0));
    const std::string created_at(latest.column_text(5));
    // A new detail replaces the stored one, and none keeps it: stored "a.txt" followed by nullopt
    // stays "a.txt".
    const std::optional<std::string> kept = detail ? detail : detail::optional_text(latest, 3);
    KOVRA_TRY_VOID(detail::exec(db, "UPDATE activities SET detail=?2 WHERE id=?1", id, kept));
    // The fold returns the old id and creation time, so a reader sees the known activity changed
    // and not a second one.
    return activity_record(id, run_id, kind, title, kept, activity, created_at);
  }
  KOVRA_TRY(const std::string id, new_uuid());
  const std::string now = now_rfc3339();
  KOVRA_TRY_VOID(detail::exec(db,
                              "INSERT INTO activities(id, conversation_id, run_id, kind, title, detail, created_at, "
                              "activity) VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                              id, conversation_id, run_id, kind, title, detail, now, text));
  return activity_record(id, run_id, kind, title, detail, activity, now);
}

}  // namespace kovra::runtime::store
