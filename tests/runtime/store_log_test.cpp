// The state database's write-ahead log is copied back into the database beside the store's own
// connection, after the commit that filled it.

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/state_test_support.hpp"
#include "runtime/store_lock.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using namespace std::chrono_literals;

TEST(StoreLog, ALongLogReachesTheDatabaseFileWithoutAnotherCommit) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  Store handle = open_state(path);
  const auto before = std::filesystem::file_size(path);
  constexpr std::uintmax_t kPages = 1200;  // past the log length that calls for a copy
  {
    auto store = lock_for_test(handle);
    exec_ok(store.connection(),
            "BEGIN; CREATE TABLE filler(body BLOB);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1200) "
            "INSERT INTO filler SELECT randomblob(3000) FROM n; COMMIT;");
  }
  // Until a checkpoint copies them, the new pages live only in the log.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::filesystem::file_size(path) < before + kPages * 4096 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(std::filesystem::file_size(path), before + kPages * 4096);
}

}  // namespace
}  // namespace kovra::runtime::store
