// The deferred merges of the two full-text indexes (index_merge.hpp). FTS5 reports a merge that
// found work by two or more changes to the connection's total: the command's own row is one.

#include "kovra/agent_history/index_merge.hpp"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace kovra::agent_history::index {
namespace {

constexpr std::array<std::string_view, 2> kTables = {"history_terms", "history_trigrams"};

// The merge settings and the value each must have.
constexpr std::array<std::pair<std::string_view, int>, 4> kSettings = {
    std::pair<std::string_view, int>{"automerge", 0},
    {"crisismerge", kCrisisSegments},
    {"usermerge", kMergeSegments},
    {"hashsize", kWriteBufferBytes}};

Result<bool> setting_is(sqlite::Database& db, std::string_view table, std::string_view name, int value) {
  KOVRA_TRY(auto read, db.prepare_pooled("SELECT v FROM " + std::string(table) + "_config WHERE k=?1"));
  KOVRA_TRY_VOID(read.bind_text(1, name));
  KOVRA_TRY(const bool row, read.step());
  return row && read.column_int64(0) == value;
}

}  // namespace

Result<void> defer_merges(sqlite::Database& db) {
  for (const auto table : kTables) {
    const std::string name(table);
    for (const auto& [setting, value] : kSettings) {
      KOVRA_TRY(const bool set, setting_is(db, table, setting, value));
      if (set) continue;
      KOVRA_TRY_VOID(db.exec("INSERT INTO " + name + "(" + name + ",rank) VALUES('" + std::string(setting) + "'," +
                             std::to_string(value) + ")"));
    }
  }
  return ok();
}

Result<bool> merge_step(sqlite::Database& db, int pages) {
  for (const auto table : kTables) {
    const std::string name(table);
    KOVRA_TRY(auto merge, db.prepare_pooled("INSERT INTO " + name + "(" + name + ",rank) VALUES('merge',?1)"));
    KOVRA_TRY_VOID(merge.bind_int64(1, pages));
    const auto before = db.total_changes();
    KOVRA_TRY_VOID(merge.run());
    if (db.total_changes() - before >= 2) return true;
  }
  return false;
}

}  // namespace kovra::agent_history::index
