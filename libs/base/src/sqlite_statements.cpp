#include "kovra/base/sqlite_statements.hpp"

#include <sqlite3.h>

#include <limits>

namespace kovra::sqlite {

Result<Statement> StatementWalk::next_stretch() {
  if (at_end()) return Statement();
  // The rest with its terminator, which std::string keeps after its last byte.
  const std::size_t left = text_.size() - at_ + 1;
  if (left > static_cast<std::size_t>(std::numeric_limits<int>::max())) return error_of(db_, SQLITE_TOOBIG);
  const char* start = text_.c_str() + at_;
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, start, static_cast<int>(left), &raw, &tail);
  Statement stmt(raw);
  if (rc != SQLITE_OK) return error_of(db_, rc);
  const auto used = tail != nullptr ? static_cast<std::size_t>(tail - start) : left - 1;
  // SQLite reads no further than a NUL byte: what follows one is no statement of this text.
  at_ = used == 0 ? text_.size() : at_ + used;
  return stmt;
}

Result<Statement> StatementWalk::next() {
  while (!at_end()) {
    KOVRA_TRY(auto stmt, next_stretch());
    if (stmt) return stmt;
  }
  return Statement();
}

}  // namespace kovra::sqlite
