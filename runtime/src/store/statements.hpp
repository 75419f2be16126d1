#pragma once
// Small helpers of the store operations: statements with their parameters bound in order (the base
// layer's, kovra/base/sqlite_bind.hpp), optional text columns, and the commit of an owned
// transaction. Parameters are always bound, never pasted.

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
using Param = sqlite::Param;

// An expression that makes a fresh version-4 UUID text inside a statement, for rows copied by SQL.
inline constexpr std::string_view kUuidSql =
    "lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' || substr(lower(hex(randomblob(2))), 2)"
    " || '-a' || substr(lower(hex(randomblob(2))), 2) || '-' || lower(hex(randomblob(6)))";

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
