#pragma once
// A scratch install per test: a package folder with migrations and its digests, a data folder and
// a backups folder, and small readers that say what a store file holds.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "kovra/base/sqlite.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/migrate.hpp"
#include "kovra/studio_stores/migration_job.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::studio_stores::testing {
namespace fs = std::filesystem;

inline std::string fixed_now() { return "2026-01-02T03:04:05.678+00:00"; }

template <class R>
std::string outcome(const R& result) {
  return result ? std::string("ok") : studio_package::error_text(result.error());
}
// The sentence alone, without the lower layer's cause.
template <class R>
std::string sentence(const R& result) {
  return result ? std::string("ok") : result.error().message;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Runs SQL on a store file with a plain connection, as a Studio core would.
inline void run_sql(const fs::path& path, std::string_view sql) {
  fs::create_directories(path.parent_path());
  auto db = sqlite::Database::open(path.string());
  ASSERT_TRUE(db) << db.error().message;
  auto ran = db->exec(sql);
  ASSERT_TRUE(ran) << ran.error().message;
}

// One text per row of a query on the file ("|"-joined columns).
inline std::vector<std::string> rows(const fs::path& path, std::string_view sql) {
  std::vector<std::string> out;
  auto db = sqlite::Database::open(path.string(), SQLITE_OPEN_READONLY);
  if (!db) return {"open failed: " + db.error().message};
  auto stmt = db->prepare(sql);
  if (!stmt) return {"prepare failed: " + stmt.error().message};
  while (true) {
    auto row = stmt->step();
    if (!row || !*row) break;
    std::string line;
    for (int c = 0; c < stmt->column_count(); ++c) {
      if (c > 0) line += "|";
      line += std::string(stmt->column_text(c));
    }
    out.push_back(line);
  }
  return out;
}

// Everything a test compares to say a store did not change: its schema and the rows of its tables.
inline std::vector<std::string> dump(const fs::path& path) {
  if (!fs::exists(path)) return {"<no file>"};
  std::vector<std::string> out =
      rows(path, "SELECT type||' '||name||' '||IFNULL(sql,'') FROM sqlite_schema ORDER BY name");
  for (const auto& table : rows(path, "SELECT name FROM sqlite_schema WHERE type='table' ORDER BY name")) {
    for (const auto& row : rows(path, "SELECT * FROM \"" + table + "\"")) out.push_back(table + ": " + row);
  }
  out.push_back("user_version " + rows(path, "PRAGMA user_version").at(0));
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-studio-stores-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    package_ = root_ / "package";
    data_ = root_ / "data";
    backups_ = root_ / "backups";
    fs::create_directories(package_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Adds migrations/<store>/<name> to the package and its digest to the record.
  void add_migration(std::string_view store, std::string_view name, std::string_view sql) {
    const std::string listed = "migrations/" + std::string(store) + "/" + std::string(name);
    write_file(package_ / listed, sql);
    digests_[listed] = studio_package::sha256_hex(sql);
  }

  // Empties the package and the data, then brings a new store `notes` up to these migrations (file
  // name, SQL); false when they did not all run.
  bool migrated_afresh(std::initializer_list<std::pair<std::string_view, std::string_view>> migrations) {
    fs::remove_all(root_);
    digests_.clear();
    fs::create_directories(package_);
    for (const auto& [name, sql] : migrations) add_migration("notes", name, sql);
    StorePreparation setup;
    return static_cast<bool>(migrate(setup));
  }

  // A manifest with one SQLite store `notes` reading its migrations from migrations/notes.
  static studio_contract::StudioManifest manifest(std::string key = "notes") {
    studio_contract::StudioManifest m;
    m.id = "demo";
    m.stores.push_back(studio_contract::StudioStore{key, studio_contract::StudioStoreKind::sqlite,
                                                    "migrations/" + key});
    return m;
  }

  std::vector<Migration> migrations(std::string_view store = "notes") {
    auto m = manifest(std::string(store));
    auto loaded = store_migrations(m.stores[0], package_, digests_);
    EXPECT_TRUE(loaded) << outcome(loaded);
    return loaded ? *loaded : std::vector<Migration>{};
  }

  Result<void> migrate(StorePreparation& report, std::string_view store = "notes",
                       std::chrono::milliseconds time_limit = kMigrationTimeLimit) {
    auto list = migrations(store);
    std::error_code ignored;
    fs::create_directories(store_file(store).parent_path(), ignored);
    return apply_migrations(store_file(store), backups_, "install-1", store, list, report, fixed_now, time_limit);
  }

  fs::path store_file(std::string_view store = "notes") const { return store_path(data_, store); }

  fs::path root_, package_, data_, backups_;
  std::map<std::string, std::string> digests_;
};

}  // namespace kovra::studio_stores::testing
