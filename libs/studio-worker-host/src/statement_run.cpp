// One call of the host function `sql` on one connection: bind the parameters by position, run the
// statement, and answer its rows or the StoreResult. The statement goes back to the cache on every
// outcome, reset and with its bindings cleared.

#include <sqlite3.h>

#include <limits>
#include <string>
#include <vector>

#include "host_args.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_worker_host/host_failure.hpp"
#include "kovra/studio_worker_host/store_access.hpp"
#include "kovra/studio_worker_host/store_values.hpp"

namespace kovra::studio_worker_host {
namespace {

std::vector<SqlValue> parameter_values(std::string_view params) {
  const json::Value value = arg_value(params);
  std::vector<SqlValue> out;
  if (!value.is_array()) return out;
  out.reserve(value.get_array().size());
  for (const json::Value& element : value.get_array()) out.push_back(json_to_sql(element));
  return out;
}

// Binds by position; binding stops past the statement's parameter count, and the count reported
// then is one more than needed.
Result<void> bind_all(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqlValue>& values) {
  const int needed = stmt != nullptr ? sqlite3_bind_parameter_count(stmt) : 0;
  int bound = 0;
  for (const SqlValue& value : values) {
    if (bound == needed) {
      ++bound;
      break;
    }
    if (bind_sql_value(stmt, bound + 1, value) != SQLITE_OK) return host_failure(sqlite3_errmsg(db));
    ++bound;
  }
  if (bound == needed) return ok();
  return host_failure("Wrong number of parameters passed to query. Got " + std::to_string(bound) +
                      ", needed " + std::to_string(needed));
}

std::string store_result(sqlite3* db) {
  json::Object out;
  out["changes"] = static_cast<std::int64_t>(sqlite3_changes64(db));
  out["lastInsertRowid"] = static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
  return json::to_string(out);
}

Result<std::string> run_once(sqlite3* db, sqlite3_stmt* stmt) {
  if (stmt == nullptr) return store_result(db);
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) return host_failure("Execute returned results - did you mean to call query?");
  if (rc != SQLITE_DONE) return host_failure(sqlite3_errmsg(db));
  if (sqlite3_reset(stmt) != SQLITE_OK) return host_failure(sqlite3_errmsg(db));
  return store_result(db);
}

Result<std::string> all_rows(sqlite3* db, sqlite3_stmt* stmt) {
  json::Array rows;
  if (stmt == nullptr) return json::to_string(rows);
  const int columns = sqlite3_column_count(stmt);
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(columns));
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    names.emplace_back(name != nullptr ? name : "");
  }
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return host_failure(sqlite3_errmsg(db));
    json::Object row;
    row.reserve(static_cast<std::size_t>(columns));
    // A repeated column name keeps its first place and takes the last value.
    for (int c = 0; c < columns; ++c) row[names[static_cast<std::size_t>(c)]] = row_to_json(stmt, c);
    rows.push_back(std::move(row));
  }
  return json::to_string(rows);
}

}  // namespace

Result<std::string> StoreConnection::execute(bool run, std::string_view sql, std::string_view params) {
  const std::string_view trimmed = unicode::trim(sql);
  // SQLite takes a text's length as an int.
  if (trimmed.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return host_failure(sqlite3_errstr(SQLITE_TOOBIG));
  }
  KOVRA_TRY(const Compiled compiled, take(trimmed));
  const std::vector<SqlValue> values = parameter_values(params);
  sqlite3_stmt* stmt = compiled.stmt;
  const auto run_statement = [&]() -> Result<std::string> {
    KOVRA_TRY_VOID(bind_all(db_, stmt, values));
    return run ? run_once(db_, stmt) : all_rows(db_, stmt);
  };
  const bool watched = !compiled.altered.empty() || compiled.stores_body;
  Result<std::string> answer = watched ? run_altering(compiled, run_statement) : run_statement();
  give_back(trimmed, compiled);
  return answer;
}

}  // namespace kovra::studio_worker_host
