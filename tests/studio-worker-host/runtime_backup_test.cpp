// The runtime backs a store up while the core works on it: its backup, on the runtime's own
// connection, holds what the worker committed and nothing of a transaction still open.

#include <gtest/gtest.h>

#include "kovra/base/sqlite.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "worker_host_fixture.hpp"

namespace kovra::studio_worker_host::testing {
namespace {

class RuntimeBackupTest : public ScratchTest {};

TEST_F(RuntimeBackupTest, ABackupDuringAnOpenTransactionHoldsTheCommittedRows) {
  const fs::path store = studio_stores::store_path(root_ / "data", "main");
  fs::create_directories(store.parent_path());
  ASSERT_TRUE(open_store(stores_, "main", store.string(), &clock_));
  ASSERT_EQ(run("CREATE TABLE notes(body)"), R"({"changes":0,"lastInsertRowid":0})");
  ASSERT_EQ(run("INSERT INTO notes VALUES ('one'), ('two')"), R"({"changes":2,"lastInsertRowid":2})");
  ASSERT_EQ(run("BEGIN IMMEDIATE"), R"({"changes":2,"lastInsertRowid":2})");
  ASSERT_EQ(run("INSERT INTO notes VALUES ('not yet')"), R"({"changes":1,"lastInsertRowid":3})");

  auto made = studio_stores::create_backup(store, root_ / "backups", "main", studio_stores::BackupKind::manual);
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(made->has_value());
  ASSERT_EQ(run("COMMIT"), R"({"changes":1,"lastInsertRowid":3})");

  auto copy = studio_stores::open_store((*made)->path, studio_stores::StoreOpen::read_only);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->query_int64("SELECT count(*) FROM notes").value(), 2);
  EXPECT_EQ(all("SELECT count(*) AS n FROM notes"), R"([{"n":3}])");
}

}  // namespace
}  // namespace kovra::studio_worker_host::testing
