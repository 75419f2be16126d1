// The fixed statements of `mcp_connections`.

#include "kovra/runtime/store/mcp_connections.hpp"

#include "kovra/base/sqlite_bind.hpp"

namespace kovra::runtime::store::mcp_connections {
namespace {

// Reads and changes rows of mcp_connections, where the status lives in its own column beside a
// JSON payload. New and replaced connections start as configuration_incomplete, and set_status
// moves them on. Reading a single connection that does not exist is an error, whereas updating or
// deleting one succeeds without effect.
Result<std::string> single_text(sqlite::Database& db, std::string_view sql, const std::string& id) {
  KOVRA_TRY(auto stmt, sqlite::bound(db, sql, id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  return std::string(stmt.column_text(0));
}

}  // namespace

Result<std::vector<json::Object>> list(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, sqlite::bound(db, "SELECT payload,status FROM mcp_connections ORDER BY updated_at DESC,id"));
  std::vector<json::Object> rows;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    json::Object entry;
    auto parsed = json::parse(stmt.column_text(0));
    // A payload that does not parse, or is not an object, leaves the entry empty, so the
    // connection is still listed with just its status.
    if (parsed && parsed->is_object()) entry = std::move(parsed->as_object());
    // Written after the payload so that the column replaces any status member the payload carries.
    entry["status"] = std::string(stmt.column_text(1));
    rows.push_back(std::move(entry));
  }
  return rows;
}

Result<std::string> payload(sqlite::Database& db, const std::string& id) {
  return single_text(db, "SELECT payload FROM mcp_connections WHERE id=?1", id);
}

Result<bool> incomplete(sqlite::Database& db, const std::string& id) {
  // SQLite evaluates the comparison to 1 or 0, which is turned into a bool below.
  KOVRA_TRY(auto stmt,
            sqlite::bound(db, "SELECT status='configuration_incomplete' FROM mcp_connections WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  return stmt.column_int64(0) == 1;
}

// An existing id is left untouched and still reported as success, so the result does not tell
// whether a row was added.
Result<void> insert(sqlite::Database& db, const std::string& id, const std::string& payload) {
  return sqlite::exec(db,
                      "INSERT INTO mcp_connections(id,payload,status) VALUES(?1,?2,'configuration_incomplete') "
                      "ON CONFLICT(id) DO NOTHING",
                      id, payload);
}

// Returns the number of rows changed: 1 when the connection existed, 0 when it did not. The count
// belongs to the latest statement, so nothing may run between the update and reading it.
Result<std::int64_t> replace(sqlite::Database& db, const std::string& id, const std::string& payload) {
  KOVRA_TRY_VOID(sqlite::exec(db,
                              "UPDATE mcp_connections SET payload=?2,status='configuration_incomplete',"
                              "updated_at=CURRENT_TIMESTAMP WHERE id=?1",
                              id, payload));
  return db.changes();
}

// Leaves updated_at alone, so a status change does not move the connection in the order used by
// list.
Result<void> set_status(sqlite::Database& db, const std::string& id, std::string_view status) {
  return sqlite::exec(db, "UPDATE mcp_connections SET status=?2 WHERE id=?1", id, status);
}

Result<void> set_payload(sqlite::Database& db, const std::string& id, const std::string& payload) {
  return sqlite::exec(db, "UPDATE mcp_connections SET payload=?2 WHERE id=?1", id, payload);
}

// json('false') stores a real JSON boolean instead of a string or the number 0. Both columns
// change in one statement, so a payload that json_set can't read leaves the status unchanged too.
Result<void> mark_removing(sqlite::Database& db, const std::string& id) {
  return sqlite::exec(db,
                      "UPDATE mcp_connections SET payload=json_set(payload,'$.enabled',json('false')),"
                      "status='removing' WHERE id=?1",
                      id);
}

Result<void> remove(sqlite::Database& db, const std::string& id) {
  return sqlite::exec(db, "DELETE FROM mcp_connections WHERE id=?1", id);
}

}  // namespace kovra::runtime::store::mcp_connections
