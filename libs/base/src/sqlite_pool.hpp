#pragma once
// The idle prepared statements of one connection, found again by their SQL text. A statement is
// reset and its bindings cleared before it rests here, so an idle statement holds no read
// transaction and no bound value. The least recently used one is finalized when the pool is full.

#include <cstddef>
#include <list>
#include <string_view>
#include <unordered_map>

struct sqlite3_stmt;

namespace kovra::sqlite::detail {

class StatementPool {
 public:
  explicit StatementPool(std::size_t capacity) noexcept : capacity_(capacity) {}
  StatementPool(const StatementPool&) = delete;
  StatementPool& operator=(const StatementPool&) = delete;
  // Finalizes every idle statement.
  ~StatementPool();

  // An idle statement prepared from exactly `sql`, now owned by the caller; null when none rests.
  sqlite3_stmt* take(std::string_view sql) noexcept;
  // Takes a statement back; it is finalized instead when one of the same text already rests here.
  void give_back(sqlite3_stmt* stmt) noexcept;
  std::size_t idle_count() const noexcept { return idle_.size(); }

 private:
  void evict_oldest() noexcept;

  std::size_t capacity_;
  // Most recently given back first. The keys view each statement's own text, which lives as long
  // as the statement.
  std::list<sqlite3_stmt*> idle_;
  std::unordered_map<std::string_view, std::list<sqlite3_stmt*>::iterator> by_text_;
};

}  // namespace kovra::sqlite::detail
