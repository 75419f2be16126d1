// The run configuration's text and the members read alone.

#include "kovra/runtime/store/run_configurations.hpp"

#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// Reads and edits the JSON payload held for a run, mostly by letting SQLite extract the one member
// that is wanted. The readers bind an id and step once. For most of them a missing row and an SQL
// NULL look the same to the caller, and only run_maintenance_flag keeps the two apart. The writers
// are plain updates, so neither creates a row for a run that has none.
Result<std::optional<std::string>> one_optional_text(sqlite::Statement& stmt) {
  KOVRA_TRY(const bool row, stmt.step());
  if (!row || stmt.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

}  // namespace

Result<std::optional<std::string>> run_configuration_text(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT payload FROM run_configurations WHERE run_id=?1", run_id));
  return one_optional_text(stmt);
}

Result<void> replace_run_configuration(sqlite::Database& db, std::string_view run_id, std::string_view payload) {
  return detail::exec(db, "UPDATE run_configurations SET payload=?2 WHERE run_id=?1", run_id, payload);
}

// The json() call makes SQLite parse the text as JSON; without it json_set would store the studios
// as one quoted string. Other members of the payload keep their values, and malformed text fails
// the statement.
Result<void> set_run_studios(sqlite::Database& db, std::string_view run_id, std::string_view studios) {
  return detail::exec(db,
                      "UPDATE run_configurations SET payload=json_set(payload,'$.studios',json(?2)) WHERE run_id=?1",
                      run_id, studios);
}

Result<std::optional<bool>> run_maintenance_flag(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT json_extract(payload,'$.maintenance') FROM run_configurations "
                                         "WHERE run_id=?1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<bool>();
  // A row whose payload lacks the member, or holds JSON null there, answers false, while a missing
  // row answers empty above. run_is_maintenance folds both into false.
  return std::optional<bool>(!stmt.column_is_null(0) && stmt.column_int64(0) != 0);
}

Result<bool> run_is_maintenance(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(const auto flag, run_maintenance_flag(db, run_id));
  return flag.value_or(false);
}

Result<bool> run_keeps_previews(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT json_extract(payload,'$.permissions.keep_preview') FROM "
                                     "run_configurations WHERE run_id=?1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  return row && !stmt.column_is_null(0) && stmt.column_int64(0) != 0;
}

// Gives the run's workspace only when no other live run names the same one. The run's own status
// plays no part, because r.id<>?1 leaves it out. If the run names no workspace, the comparison
// with NULL matches nothing, so a row with NULL comes back and the result is empty.
Result<std::optional<std::string>> workspace_left_idle(sqlite::Database& db, std::string_view run_id) {
  static const std::string sql =
      "SELECT json_extract(c.payload,'$.permissions.workspace') FROM run_configurations c "
      "WHERE c.run_id=?1 AND NOT EXISTS(SELECT 1 FROM runs r JOIN run_configurations o ON "
      "o.run_id=r.id WHERE r.id<>?1 AND r.status IN " +
      std::string(kLiveRunStatuses) +
      " AND json_extract(o.payload,'$.permissions.workspace')=json_extract(c.payload,'$.permissions.workspace'))";
  KOVRA_TRY(auto stmt, detail::bound(db, sql, run_id));
  return one_optional_text(stmt);
}

Result<std::optional<std::string>> admission_fingerprint_of_request(sqlite::Database& db,
                                                                    std::string_view client_request_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT json_extract(c.payload,'$.admission_fingerprint') FROM runs r "
                                     "JOIN run_configurations c ON c.run_id=r.id WHERE r.client_request_id=?1",
                                     client_request_id));
  return one_optional_text(stmt);
}

Result<std::optional<json::Value>> latest_cloud_context(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT json_extract(c.payload,'$.cloud_context') FROM runs r JOIN "
                                     "run_configurations c ON c.run_id=r.id WHERE r.conversation_id=?1 "
                                     "ORDER BY r.rowid DESC LIMIT 1",
                                     conversation_id));
  // Only the run with the highest rowid that has a configuration is asked. If it has no cloud
  // context the answer is empty, with no fall back to an older run.
  KOVRA_TRY(const auto text, one_optional_text(stmt));
  if (!text) return std::optional<json::Value>();
  KOVRA_TRY(auto context, json::parse(*text));
  return std::optional<json::Value>(std::move(context));
}

}  // namespace kovra::runtime::store
