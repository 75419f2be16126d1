#pragma once
// Small helpers of the store operations: run a statement with text parameters bound in order,
// ask an EXISTS question, read optional text columns. Parameters are always bound, never pasted.
// Statements come from the connection's pool, so a text is parsed and planned once per connection.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store::detail {

// A parameter: text, integer or SQL NULL.
using Param = std::variant<std::string_view, std::int64_t, std::nullptr_t>;

inline Param opt(const std::optional<std::string>& text) {
  return text ? Param(std::string_view(*text)) : Param(nullptr);
}

inline Result<void> bind_all(sqlite::Statement& stmt, std::initializer_list<Param> params) {
  int i = 1;
  for (const auto& p : params) {
    if (const auto* t = std::get_if<std::string_view>(&p)) {
      KOVRA_TRY_VOID(stmt.bind_text(i, *t));
    } else if (const auto* n = std::get_if<std::int64_t>(&p)) {
      KOVRA_TRY_VOID(stmt.bind_int64(i, *n));
    } else {
      KOVRA_TRY_VOID(stmt.bind_null(i));
    }
    ++i;
  }
  return ok();
}

inline Result<sqlite::Statement> bound(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  KOVRA_TRY(auto stmt, db.prepare_pooled(sql));
  KOVRA_TRY_VOID(bind_all(stmt, params));
  return stmt;
}

inline Result<void> exec(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  KOVRA_TRY(auto stmt, bound(db, sql, params));
  return stmt.run();
}

// The first column of the first row as an integer truth value; false without a row.
inline Result<bool> ask(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params) {
  KOVRA_TRY(auto stmt, bound(db, sql, params));
  KOVRA_TRY(const bool row, stmt.step());
  return row && stmt.column_int64(0) != 0;
}

inline std::optional<std::string> optional_text(const sqlite::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  return std::string(stmt.column_text(column));
}

// Commits a transaction this operation owns; a failed commit is rolled back.
inline Result<void> commit(sqlite::Transaction& tx) {
  auto done = tx.commit();
  if (!done) (void)tx.rollback();
  return done;
}

}  // namespace kovra::runtime::store::detail
