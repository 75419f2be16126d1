// The deferred merges of the two full-text indexes (index_merge.hpp). FTS5 reports a merge that
// found work by two or more changes to the connection's total: the command's own row is one.

#include "kovra/agent_history/index_merge.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kovra::agent_history::index {
namespace {

constexpr std::array<std::string_view, 2> kTables = {"history_terms", "history_trigrams"};

Result<std::int64_t> total_changes(sqlite::Database& db) { return db.query_int64("SELECT total_changes()"); }

Result<bool> automerge_off(sqlite::Database& db, std::string_view table) {
  KOVRA_TRY(auto read, db.prepare_pooled("SELECT v FROM " + std::string(table) + "_config WHERE k='automerge'"));
  KOVRA_TRY(const bool row, read.step());
  return row && read.column_int64(0) == 0;
}

}  // namespace

Result<void> defer_merges(sqlite::Database& db) {
  for (const auto table : kTables) {
    KOVRA_TRY(const bool off, automerge_off(db, table));
    if (off) continue;
    const std::string name(table);
    KOVRA_TRY_VOID(db.exec("INSERT INTO " + name + "(" + name + ",rank) VALUES('automerge',0)"));
  }
  return ok();
}

Result<bool> merge_step(sqlite::Database& db, int pages) {
  for (const auto table : kTables) {
    const std::string name(table);
    KOVRA_TRY(auto merge, db.prepare_pooled("INSERT INTO " + name + "(" + name + ",rank) VALUES('merge',?1)"));
    KOVRA_TRY_VOID(merge.bind_int64(1, pages));
    KOVRA_TRY(const auto before, total_changes(db));
    KOVRA_TRY_VOID(merge.run());
    KOVRA_TRY(const auto after, total_changes(db));
    if (after - before >= 2) return true;
  }
  return false;
}

}  // namespace kovra::agent_history::index
