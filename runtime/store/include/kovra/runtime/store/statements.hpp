#pragma once
// Small helpers of the store operations: statements with their parameters bound in order and
// columns of texts (the base layer's, kovra/base/sqlite_bind.hpp), optional text columns, and the
// commit of an owned transaction. Parameters are always bound, never pasted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::runtime::store::detail {

using sqlite::ask;
using sqlite::bind_all;
using sqlite::bound;
using sqlite::exec;
using sqlite::texts;
using Param = sqlite::Param;

// An expression that makes a fresh version-4 UUID text inside a statement, for rows copied by SQL.
inline constexpr std::string_view kUuidSql =
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2)"
    " || '-a' || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))";

inline std::optional<std::string> optional_text(const sqlite::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return std::nullopt;
  return std::string(stmt.column_text(column));
}

// Runs `sql` only when `probe`, an EXISTS over the rows `sql` would change, finds one. Compiling a
// write is costly where the table has triggers, and a start-up repair usually finds nothing to do.
inline Result<void> exec_if_any(sqlite::Database& db, std::string_view probe, std::string_view sql) {
  KOVRA_TRY(const std::int64_t any, db.query_int64(probe));
  if (any == 0) return ok();
  return db.exec(sql);
}

// Commits a transaction this operation owns; a failed commit is rolled back.
inline Result<void> commit(sqlite::Transaction& tx) {
  auto done = tx.commit();
  if (!done) (void)tx.rollback();
  return done;
}

}  // namespace kovra::runtime::store::detail
