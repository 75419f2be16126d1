// The changed-files scan after a shell command: which files count as changed, and the bounds that
// keep the scan of a large tree short.

#include <fcntl.h>

#include <fstream>

#include <sys/stat.h>

#include "kovra/runtime/run_host/changed_files.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::run_host::changed_files {
namespace {

const Instant kStart{1700000000, 500};

// Writes `bytes` to `path` (making its folders) with the modification time `at`.
void write(const std::filesystem::path& path, std::string_view bytes, Instant at) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << bytes;
  const timespec times[2] = {{at.seconds, at.nanoseconds}, {at.seconds, at.nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

Instant after(std::int64_t seconds) { return {kStart.seconds + seconds, kStart.nanoseconds}; }

std::vector<std::string> names(const std::vector<ChangedFile>& files, const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& file : files) {
    out.push_back(file.path.lexically_relative(root).string() + ":" + std::to_string(file.size));
  }
  return out;
}

TEST(ChangedFiles, ReportsChangedRegularFilesOnly) {
  store::testing::TempDir dir;
  const auto root = dir.path();
  write(root / "at-start.txt", "abc", kStart);
  write(root / "before.txt", "x", {kStart.seconds, kStart.nanoseconds - 1});
  write(root / ".hidden", "x", after(1));
  write(root / ".git" / "inside.txt", "x", after(1));
  write(root / "node_modules" / "dep.js", "x", after(1));
  write(root / "src" / "target" / "out.o", "x", after(1));
  write(root / "d1/d2/d3/d4/d5/five.txt", "12345", after(3));
  write(root / "d1/d2/d3/d4/d5/d6/six.txt", "x", after(4));
  write(root / "src" / "main.cpp", "int", after(2));
  std::filesystem::create_symlink(root / "src" / "main.cpp", root / "link.cpp");
  EXPECT_EQ(names(scan(root, kStart), root),
            (std::vector<std::string>{"d1/d2/d3/d4/d5/five.txt:5", "src/main.cpp:3", "at-start.txt:3"}));
  EXPECT_TRUE(scan(root / "missing", kStart).empty());
}

TEST(ChangedFiles, KeepsTheNewestFifty) {
  store::testing::TempDir dir;
  for (int i = 0; i < 60; ++i) write(dir.path() / ("f" + std::to_string(i)), "", after(i));
  const auto found = scan(dir.path(), kStart);
  ASSERT_EQ(found.size(), 50u);
  EXPECT_EQ(found.front().path.filename(), "f59");
  EXPECT_EQ(found.back().path.filename(), "f10");
}

TEST(ChangedFiles, StopsAfterFiveThousandEntries) {
  struct Case {
    std::size_t old_files;
    bool sub_read;
  };
  // Old files, the folder "sub" and its changed file: every entry counts, in the root and below, so
  // the file is the 5000th entry (looked at) or the 5001st (not).
  for (const Case c : {Case{4998, true}, Case{4999, false}}) {
    store::testing::TempDir dir;
    for (std::size_t i = 0; i < c.old_files; ++i) std::ofstream(dir.path() / ("old" + std::to_string(i)));
    write(dir.path() / "sub" / "new.txt", "x", after(1));
    for (std::size_t i = 0; i < c.old_files; ++i) {
      const auto path = dir.path() / ("old" + std::to_string(i));
      const timespec times[2] = {{1, 0}, {1, 0}};
      ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    }
    EXPECT_EQ(scan(dir.path(), kStart).size(), c.sub_read ? 1u : 0u) << c.old_files;
  }
}

}  // namespace
}  // namespace kovra::runtime::run_host::changed_files
