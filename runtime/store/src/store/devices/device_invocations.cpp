// The rows of delegated device invocations and their three moves, and the released cloud runs.

#include "kovra/runtime/store/device_invocations.hpp"

#include <cstdint>

#include "kovra/base/json.hpp"
#include "kovra/runtime/store/metadata_values.hpp"
#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::device_invocations {

// Keeps delegated device calls as rows and moves them with guarded UPDATEs, whose change count
// tells the caller whether its move took effect. A row starts in `accepted`, may pass through
// `dispatching`, and ends once a result is written; a false answer from a move means that no row
// matched, while SQL failures come back as errors. The lookups answer a missing row with an empty
// optional. The released cloud runs are kept apart, in a table ordered by rowid and an owner list
// in `metadata`. Nothing here opens a transaction, so a caller that needs several writes to hold
// together must bring one.
Result<std::optional<Recorded>> find(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT fingerprint,actor,result FROM device_invocations WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Recorded>();
  return std::optional<Recorded>(Recorded{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                                          detail::optional_text(stmt, 2)});
}

// The values go in by position, so this statement depends on the table's column order. The NULL is
// the result, and `unfinished` and `record_result` both take a NULL result as the sign of an open
// call.
Result<void> insert_accepted(sqlite::Database& db, const NewRow& row) {
  return detail::exec(db, "INSERT INTO device_invocations VALUES(?1,?2,?3,?4,?5,'accepted',NULL,?6)", row.id,
                      row.fingerprint, row.actor, row.owner, row.payload, row.created_at);
}

// Test and move are one statement, so a call is handed out once: the first caller changes one row
// and gets true, a repeat finds the state already `dispatching` and gets false.
Result<bool> mark_dispatching(sqlite::Database& db, std::string_view id, std::string_view fingerprint) {
  KOVRA_TRY_VOID(detail::exec(
      db, "UPDATE device_invocations SET state='dispatching' WHERE id=?1 AND fingerprint=?2 AND state='accepted'", id,
      fingerprint));
  // SQLite's count belongs to the latest write on the connection, so it must be read before
  // another one runs. Zero covers an unknown id, another fingerprint and a state that has moved
  // on.
  return db.changes() == 1;
}

// The first result stays: `result IS NULL` makes a second write match no row and answer false,
// even when it brings the same text.
Result<bool> record_result(sqlite::Database& db, std::string_view id, std::string_view fingerprint,
                           std::string_view result) {
  // The state is not tested: a call refused before it was dispatched is finished from `accepted`.
  KOVRA_TRY_VOID(detail::exec(db,
                              "UPDATE device_invocations SET state='finished',result=?2 WHERE id=?1 AND "
                              "fingerprint=?3 AND result IS NULL",
                              id, result, fingerprint));
  return db.changes() == 1;
}

// Actor and fingerprint are part of the search, so a call of another actor looks the same to the
// caller as an id that does not exist.
Result<std::optional<Scoped>> find_scoped(sqlite::Database& db, std::string_view id, std::string_view actor,
                                          std::string_view fingerprint) {
  KOVRA_TRY(
      auto stmt,
      detail::bound(db, "SELECT payload,result FROM device_invocations WHERE id=?1 AND actor=?2 AND fingerprint=?3", id,
                    actor, fingerprint));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Scoped>();
  return std::optional<Scoped>(Scoped{std::string(stmt.column_text(0)), detail::optional_text(stmt, 1)});
}

// In the order they were written; `+rowid` keeps the planner from walking the whole table in that
// order, so the partial index of unfinished calls finds them.
Result<std::vector<Unfinished>> unfinished(sqlite::Database& db) {
  // Openness is judged by the missing result and not by the state, so both `accepted` and
  // `dispatching` rows come back; the returned state tells them apart.
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT id,fingerprint,state,payload FROM device_invocations WHERE result IS "
                                         "NULL ORDER BY +rowid"));
  std::vector<Unfinished> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    // The texts are copied because SQLite's column memory does not outlast the next step.
    rows.push_back({std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                    std::string(stmt.column_text(2)), std::string(stmt.column_text(3))});
  }
}

Result<std::optional<std::string>> state_of(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT state FROM device_invocations WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

namespace {

// The visitor answers true to stop and false to go on; its error ends the walk and is passed up.
// Stopping and running out of rows both return ok, so the visitor must keep what it found. The
// text it gets is valid only during the call.
Result<void> visit_rows(sqlite::Statement& stmt, const std::function<Result<bool>(std::string_view)>& visit) {
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return ok();
    KOVRA_TRY(const bool stop, visit(stmt.column_text(0)));
    if (stop) return ok();
  }
}

}  // namespace

// Newest first, so a visitor that stops at its first match has the latest one. The rowid settles
// equal times: of rows 7 and 9 with the same `created_at`, 9 comes first.
Result<void> visit_finished_results(sqlite::Database& db, std::string_view actor, std::string_view owner,
                                    const std::function<Result<bool>(std::string_view result)>& visit) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT result FROM device_invocations WHERE actor=?1 AND owner=?2 AND "
                                     "state='finished' AND result IS NOT NULL ORDER BY created_at DESC, rowid DESC",
                                     actor, owner));
  return visit_rows(stmt, visit);
}

Result<bool> has_calls(sqlite::Database& db, std::string_view actor, std::string_view owner) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT EXISTS(SELECT 1 FROM device_invocations WHERE actor=?1 AND owner=?2)",
                                     actor, owner));
  KOVRA_TRY(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

// Takes calls in every state and sets no order, so a visitor must not rely on which payload comes
// first.
Result<void> visit_payloads(sqlite::Database& db, std::string_view actor, std::string_view owner,
                            const std::function<Result<bool>(std::string_view payload)>& visit) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT payload FROM device_invocations WHERE actor=?1 AND owner=?2", actor, owner));
  return visit_rows(stmt, visit);
}

// The runs of `device_released_runs` that owned the device, as one list; no row when none did.
constexpr std::string_view kOwnersKey = "device_released_owners";

Result<void> remember_released(sqlite::Database& db, const ReleasedChange& change) {
  // A new row takes the newest rowid: the rows' order is the memory's.
  KOVRA_TRY_VOID(detail::exec(db, "DELETE FROM device_released_runs WHERE cloud_run_id=?1", change.cloud_run_id));
  KOVRA_TRY_VOID(
      detail::exec(db, "INSERT INTO device_released_runs VALUES(?1,?2)", change.cloud_run_id, change.released_at));
  // Runs after the insert, so a list that names the released run itself would take it out again.
  for (const auto& run : change.forgotten) {
    KOVRA_TRY_VOID(detail::exec(db, "DELETE FROM device_released_runs WHERE cloud_run_id=?1", run));
  }
  // Three cases: no list leaves the stored owners as they are, an empty list deletes the row, and
  // any other list replaces the whole stored one.
  if (!change.owners) return ok();
  if (change.owners->empty()) return detail::exec(db, "DELETE FROM metadata WHERE key=?1", kOwnersKey);
  json::Array owners;
  for (const auto& run : *change.owners) owners.emplace_back(run);
  return set_metadata_value(db, kOwnersKey, json::to_string(owners));
}

// The inner query picks the newest rows and the outer one turns them back to oldest first. With
// rowids 1 to 5 and `most` 3, it picks 5, 4, 3 and returns 3, 4, 5.
Result<std::vector<std::string>> released_runs(sqlite::Database& db, std::size_t most) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT cloud_run_id FROM (SELECT rowid, cloud_run_id FROM device_released_runs "
                                     "ORDER BY rowid DESC LIMIT ?1) ORDER BY rowid",
                                     static_cast<std::int64_t>(most)));
  std::vector<std::string> runs;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return runs;
    runs.emplace_back(stmt.column_text(0));
  }
}

Result<std::optional<std::vector<std::string>>> released_owners(sqlite::Database& db) {
  using Owners = std::optional<std::vector<std::string>>;
  KOVRA_TRY(const auto text, metadata_value(db, kOwnersKey));
  std::vector<std::string> owners;
  // No row means that no run owned the device, which is an empty list. An empty optional is kept
  // for a stored text that cannot be read as a list of strings.
  if (!text) return Owners(std::move(owners));
  auto value = json::parse(*text);
  if (!value || !value->is_array()) return Owners();
  for (const auto& run : value->as_array()) {
    // One wrong element rejects the whole list: `["a",3]` gives no owners at all instead of just
    // `a`.
    if (!run.is_string()) return Owners();
    owners.emplace_back(run.as_string());
  }
  return Owners(std::move(owners));
}

}  // namespace kovra::runtime::store::device_invocations
