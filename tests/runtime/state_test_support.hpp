#pragma once
// Helpers of the state database tests that use the real schema: a store opened with the schema
// runner, row readers, and older databases written from a given schema text.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/program/state_database.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/store.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store::testing {

inline OpenOptions schema_options() {
  OpenOptions o;
  o.migrate = migrations::migrate();
  return o;
}

// Opens (or creates) the database at `path` with the real schema; fails the test on error.
inline Store open_state(const std::filesystem::path& path) {
  auto store = program::open_state_database(path, key_text(kTestKey));
  if (!store) throw std::runtime_error("open failed: " + store.error().message);
  return std::move(store).value();
}

// Every row of a query, columns joined with '|', NULL as "<null>".
inline std::vector<std::string> rows_of(sqlite::Database& db, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = db.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << stmt.error().message;
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << row.error().message;
      return out;
    }
    if (!*row) return out;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c) line += '|';
      line += stmt->column_is_null(c) ? std::string("<null>") : std::string(stmt->column_text(c));
    }
    out.push_back(line);
  }
}

// Writes a database at `version` whose schema and rows are exactly `sql` (plus the metadata
// table and the version row), as an older build would have left it.
inline void write_old_database(const std::filesystem::path& path, std::uint32_t version, std::string sql) {
  OpenOptions o;
  o.target_version = version;
  o.migrate = [sql = std::move(sql)](sqlite::Database& db, std::uint32_t, std::uint32_t target) -> Result<void> {
    KOVRA_TRY_VOID(db.exec("CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY, value TEXT NOT NULL);"));
    KOVRA_TRY_VOID(db.exec("CREATE TABLE IF NOT EXISTS skill_installs(id TEXT PRIMARY KEY, status TEXT NOT NULL);"));
    KOVRA_TRY_VOID(db.exec(sql));
    KOVRA_TRY(auto stmt, db.prepare("INSERT OR REPLACE INTO metadata(key, value) VALUES('schema_version', ?1)"));
    KOVRA_TRY_VOID(stmt.bind_text(1, std::to_string(target)));
    return stmt.run();
  };
  auto store = Store::open(path, key_text(kTestKey), std::move(o));
  ASSERT_TRUE(store) << store.error().message;
}

}  // namespace kovra::runtime::store::testing
