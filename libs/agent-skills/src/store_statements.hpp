#pragma once
// Statement helpers of the skill store: statements with their parameters bound in order (the base
// layer's, kovra/base/sqlite_bind.hpp), single text answers, and the unit of work of an operation
// that owns its transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::agent_skills::sqlite::detail {

using Connection = kovra::sqlite::Database;
using Statement = kovra::sqlite::Statement;
using kovra::sqlite::bound;
using kovra::sqlite::exec;
using kovra::sqlite::texts;

// The first column of the first row as text; none without a row.
template <class... Args>
Result<std::optional<std::string>> text_row(Connection& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY(auto stmt, bound(db, sql, args...));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// The first column of the first row as text; a missing row is the database's own no-row failure.
template <class... Args>
Result<std::string> required_text(Connection& db, std::string_view sql, const Args&... args) {
  KOVRA_TRY(auto text, text_row(db, sql, args...));
  if (!text) return kovra::sqlite::no_row_error();
  return std::move(*text);
}

// The transaction of an operation that owns one: BEGIN on an idle connection, a savepoint inside
// a transaction the caller already opened, so that a failure still takes back exactly this
// operation's writes. Left unfinished, it rolls back.
class Unit {
 public:
  static Result<Unit> begin(Connection& db) {
    const bool nested = !db.autocommit();
    KOVRA_TRY_VOID(db.exec(nested ? "SAVEPOINT skill_store" : "BEGIN DEFERRED"));
    return Unit(&db, nested);
  }
  Unit(Unit&& other) noexcept : db_(std::exchange(other.db_, nullptr)), nested_(other.nested_) {}
  Unit& operator=(Unit&&) = delete;
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;
  ~Unit() { rollback(); }

  Result<void> commit() {
    auto done = db_->exec(nested_ ? "RELEASE skill_store" : "COMMIT");
    if (!done) {
      rollback();
      return done;
    }
    db_ = nullptr;
    return ok();
  }

 private:
  Unit(Connection* db, bool nested) noexcept : db_(db), nested_(nested) {}
  void rollback() noexcept {
    Connection* db = std::exchange(db_, nullptr);
    if (db == nullptr) return;
    if (nested_) {
      (void)db->exec("ROLLBACK TO skill_store");
      (void)db->exec("RELEASE skill_store");
    } else if (!db->autocommit()) {
      (void)db->exec("ROLLBACK");
    }
  }
  Connection* db_ = nullptr;
  bool nested_ = false;
};

}  // namespace kovra::agent_skills::sqlite::detail
