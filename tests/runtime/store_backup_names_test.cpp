// Pruning of earlier backups touches only files whose names are well-formed UTF-8: a name with
// ill-formed bytes is someone else's file, whatever its prefix and suffix.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/backup.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::store {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(StoreBackupNames, PruningSkipsNamesWithIllFormedBytes) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  const struct {
    std::string name;
    int hours_old;
    bool kept;
  } files[] = {
      {"state.before-v20-newest.sqlite", 1, true},
      {"state.before-v19-older.sqlite", 5, false},
      {"state.before-v\xe2\x82-x.sqlite", 30, true},                // truncated sequence
      {"state.before-v\xf0\x9f\x98-x.sqlite", 30, true},            // truncated four-byte sequence
      {"state.before-v\xed\xa0\x80-x.sqlite", 30, true},            // encoded surrogate
      {"state.before-v\xff-x.sqlite", 30, true},                    // a byte that never occurs
      {"state.before-v\xe2\x82-x.sqlite.pending", 30, true},
      {"state.before-v\xe2\x82\xac-x.sqlite", 30, false},           // a well-formed euro sign
  };
  for (const auto& f : files) {
    write_file(dir / f.name, "x");
    fs::last_write_time(dir / f.name, now - std::chrono::hours(f.hours_old));
  }
  prune_backups(dir / "state.sqlite", dir / "state.before-v21-just-written.sqlite");
  for (const auto& f : files) {
    EXPECT_EQ(fs::exists(dir / f.name), f.kept) << ::testing::PrintToString(f.name);
  }
}

}  // namespace
}  // namespace kovra::runtime::store
