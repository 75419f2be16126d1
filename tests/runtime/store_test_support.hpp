/*
 * Creates and opens state databases for tests by giving Store::open callbacks that log what the
 * open does. Options made by Recorder note each reported phase and each pair of previous and
 * target version, then pass the schema work to test_schema, which creates the tables and stamps
 * the version. make_database_at runs that whole path and leaves a closed database that a later
 * open can start from. The remaining helpers turn query results and folder contents into plain
 * strings that a test can compare.
 */
#pragma once
// Helpers of the state database tests: a small stand-in schema (the real schema steps plug into
// the same place) and a recorder of the open's phases and schema runs.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/runtime/store/store.hpp"
#include "runtime/store_lock.hpp"

namespace kovra::runtime::store::testing {

using kovra::testing::key_text;
using kovra::testing::kOtherKey;
using kovra::testing::kTestKey;
using kovra::testing::read_file;
using kovra::testing::TempDir;
using kovra::testing::write_file;

// The previous version is ignored: IF NOT EXISTS keeps existing tables and their rows, so a new
// database and an upgraded one take the same path.
inline Result<void> test_schema(sqlite::Database& db, std::uint32_t, std::uint32_t target) {
  KOVRA_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS metadata(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS skill_installs(id TEXT PRIMARY KEY, status TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS runs(id TEXT PRIMARY KEY, status TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS remote_receipts(id TEXT PRIMARY KEY, state TEXT);"
      "CREATE TABLE IF NOT EXISTS notes(id INTEGER PRIMARY KEY, body TEXT NOT NULL);"));
  // The upsert keeps a single schema_version row however often this runs. The number is stored as
  // text, 7 as '7'.
  KOVRA_TRY(auto stmt, db.prepare("INSERT INTO metadata(key, value) VALUES('schema_version', ?1) "
                                  "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  KOVRA_TRY_VOID(stmt.bind_text(1, std::to_string(target)));
  return stmt.run();
}

struct Recorder {
  std::vector<std::string> phases;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> migrations;

  // Both callbacks hold a pointer to this recorder, so it must stay alive and in place while the
  // options are in use.
  OpenOptions options(std::uint32_t target = SCHEMA_VERSION) {
    OpenOptions o;
    o.target_version = target;
    o.report_phase = [this](std::string_view phase) { phases.emplace_back(phase); };
    o.migrate = [this](sqlite::Database& db, std::uint32_t previous, std::uint32_t to) {
      migrations.emplace_back(previous, to);
      return test_schema(db, previous, to);
    };
    return o;
  }
};

// The temporary Recorder of the default argument lives until the end of the caller's full
// expression, so its callbacks are valid during the open.
inline Result<Store> open_store(const std::filesystem::path& path, OpenOptions options = Recorder().options(),
                                std::string_view key = kTestKey) {
  return Store::open(path, key_text(key), std::move(options));
}

inline std::string text_of(sqlite::Database& db, std::string_view sql) {
  auto r = db.query_text(sql);
  if (!r) return "error: " + r.error().message;
  return r->value_or("<null>");
}

// A failed ASSERT returns from this helper only; the calling test carries on.
inline void exec_ok(sqlite::Database& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r) << r.error().message;
}

// A database at `version` holding a few notes, closed.
inline void make_database_at(const std::filesystem::path& path, std::uint32_t version, int notes = 20) {
  Recorder recorder;
  auto store = open_store(path, recorder.options(version));
  ASSERT_TRUE(store) << store.error().message;
  // Declared after the store, so the lock is released before the store closes.
  auto locked = lock_for_test(*store);
  for (int i = 0; i < notes; ++i) {
    exec_ok(locked.connection(), "INSERT INTO notes(body) VALUES('note " + std::to_string(i) + "')");
  }
}

// The backups an upgrade left in a folder ("state.before-v<N>..."), sorted.
inline std::vector<std::string> backups_in(const std::filesystem::path& dir) {
  std::vector<std::string> found;
  for (const auto& name : kovra::testing::file_names(dir)) {
    if (name.starts_with("state.before-v")) found.push_back(name);
  }
  return found;
}

}  // namespace kovra::runtime::store::testing
