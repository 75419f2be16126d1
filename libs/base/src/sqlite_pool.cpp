/*
 * Keeps idle prepared statements in a recency list, with an index by SQL text pointing into it.
 * Taking a statement removes it from both; giving one back resets it and puts it at the front.
 * Index keys view text owned by the statements, so a key must go before its statement is
 * finalized.
 */
#include "sqlite_pool.hpp"

#include <sqlite3.h>

namespace kovra::sqlite::detail {

StatementPool::~StatementPool() {
  by_text_.clear();
  for (sqlite3_stmt* stmt : idle_) sqlite3_finalize(stmt);
}

sqlite3_stmt* StatementPool::take(std::string_view sql) noexcept {
  const auto found = by_text_.find(sql);
  if (found == by_text_.end()) return nullptr;
  const auto at = found->second;
  sqlite3_stmt* stmt = *at;
  by_text_.erase(found);
  idle_.erase(at);
  return stmt;
}

void StatementPool::give_back(sqlite3_stmt* stmt) noexcept {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  const char* text = sqlite3_sql(stmt);
  if (text == nullptr || by_text_.contains(std::string_view(text))) {
    sqlite3_finalize(stmt);
    return;
  }
  try {
    idle_.push_front(stmt);
  } catch (...) {
    sqlite3_finalize(stmt);  // out of memory: the statement is simply not kept
    return;
  }
  try {
    by_text_.emplace(std::string_view(text), idle_.begin());
  } catch (...) {
    idle_.pop_front();
    sqlite3_finalize(stmt);
    return;
  }
  // The check follows the insert, so with capacity 0 the statement just given back is evicted at
  // once.
  if (idle_.size() > capacity_) evict_oldest();
}

void StatementPool::evict_oldest() noexcept {
  sqlite3_stmt* oldest = idle_.back();
  by_text_.erase(std::string_view(sqlite3_sql(oldest)));
  idle_.pop_back();
  sqlite3_finalize(oldest);
}

}  // namespace kovra::sqlite::detail
