// Binding helpers of the search statements.

#include "search_statements.hpp"

namespace kovra::agent_history::query::detail {

Result<sqlite::Statement> bound(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  KOVRA_TRY(auto stmt, db.prepare(sql));
  // SQLite numbers parameters from 1, so the first value in the list fills ?1 and the order of
  // `params` has to follow the numbers in the SQL.
  int index = 1;
  for (const auto& param : params) {
    if (const auto* number = std::get_if<std::int64_t>(&param)) {
      KOVRA_TRY_VOID(stmt.bind_int64(index, *number));
    } else {
      KOVRA_TRY_VOID(stmt.bind_text(index, std::get<std::string_view>(param)));
    }
    ++index;
  }
  return stmt;
}

// A failed prepare or bind returns before run, so the statement has no effect then.
Result<void> exec(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  KOVRA_TRY(auto stmt, bound(db, sql, params));
  return stmt.run();
}

}  // namespace kovra::agent_history::query::detail
