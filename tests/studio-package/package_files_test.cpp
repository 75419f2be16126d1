// Paths built from text, and the parts of packing the command line cannot reach.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_package/packing.hpp"
#include "package_fixture.hpp"

namespace kovra::studio_package {
namespace {

namespace ts = test_support;
using testing::outcome;

// An empty component, `.` and `..` are refused wherever they stand, so `a//b`, `/a` and `a/` fail
// on an empty part. A refusal is an error with `kInvalidInputCode`, not an altered path.
TEST(PackagePaths, EveryComponentIsChecked) {
  struct Case {
    std::string relative;
    bool joins;
  };
  // The last case passes its length, 3, because a plain literal would end at the NUL and read as
  // `a`, which joins.
  const Case cases[] = {{"a", true},       {"a/b.txt", true}, {"", false},     {".", false},
                        {"..", false},     {"a/../b", false}, {"a//b", false}, {"/a", false},
                        {"a/", false},     {"./a", false},    {std::string("a\0b", 3), false}};
  for (const auto& c : cases) {
    const auto joined = join_package_path("/base", c.relative);
    EXPECT_EQ(joined.has_value(), c.joins) << c.relative;
    if (!joined) {
      EXPECT_EQ(joined.error().code, kInvalidInputCode) << c.relative;
    }
  }
  EXPECT_EQ(*join_package_path("/base", "a/b.txt"), fs::path("/base/a/b.txt"));
}

// The output's last extension gives way to `.qxstudio.partial`; a name without one just gains it.
// `app.tar.gz` loses `.gz` and keeps `.tar`. `app.zip`, `app` and `app.qxstudio` in one folder
// share a partial path.
TEST(PackagePaths, PartialReplacesOnlyTheLastExtension) {
  EXPECT_EQ(partial_path("out/app.qxstudio"), fs::path("out/app.qxstudio.partial"));
  EXPECT_EQ(partial_path("out/app.zip"), fs::path("out/app.qxstudio.partial"));
  EXPECT_EQ(partial_path("out/app"), fs::path("out/app.qxstudio.partial"));
  EXPECT_EQ(partial_path("out/app.tar.gz"), fs::path("out/app.tar.qxstudio.partial"));
}

using Packing = testing::ScratchTest;

// The digest of 64 `a` characters cannot match the file on disk, which stands for an edit made
// between hashing and writing. `write_package` therefore has to hash again the bytes it writes.
TEST_F(Packing, AFileThatChangedSinceItWasHashedFailsTheWrite) {
  ts::write_folder(root() / "src", ts::minimal_studio());
  FileMap files{{"index.html", root() / "src" / "index.html"}};
  DigestMap digests{{"index.html", std::string(64, 'a')}};
  EXPECT_EQ(outcome(write_package(root() / "p.partial", "{}", files, digests)),
            "File index.html đã thay đổi trong lúc đóng gói.");
}

TEST_F(Packing, WalkOrderSkipsAndLimits) {
  auto files = ts::minimal_studio();
  files.emplace(".DS_Store", "");
  files.emplace(".git/config", "");
  files.emplace("core/.cache/x", "");
  files.emplace("core/.cache/link-target", "");
  ts::write_folder(root() / "src", files);
  // A link below a hidden folder is never seen.
  fs::create_symlink("index.html", root() / "src" / "core" / ".cache" / "l");
  FileMap found;
  std::vector<std::string> skipped;
  ASSERT_TRUE(collect_files(root() / "src", root() / "src", found, skipped));
  // A hidden folder is reported once, by its own path, and not entered: `core/.cache` holds three
  // entries, yet one name comes back. The comparison also fixes the order of the walk.
  EXPECT_EQ(skipped, (std::vector<std::string>{".DS_Store", ".git", "core/.cache"}));
  EXPECT_EQ(found.size(), 2u);

  const fs::path empty = root() / "empty";
  // `integrity.json` does not count as content, so a folder holding nothing else is empty.
  ts::write_folder(empty, {{"integrity.json", "{}"}});
  EXPECT_EQ(outcome(pack_folder(empty, root() / "e.qxstudio")), "Thư mục Studio trống.");
  const fs::path nested = root() / "nested";
  // A manifest in a subfolder does not stand in for the one at the root.
  ts::write_folder(nested, {{"sub/studio.json", ts::minimal_manifest()}, {"index.html", ""}});
  EXPECT_EQ(outcome(pack_folder(nested, root() / "n.qxstudio")), "Thiếu studio.json ở thư mục gốc của Studio.");
  const fs::path bad_name = root() / "bad";
  ts::write_folder(bad_name, ts::minimal_studio());
  // This adds to the folder just written. The byte 0xFF occurs in no UTF-8 text, so the file
  // system must accept raw bytes as names for this case.
  ts::write_folder(bad_name, {{std::string("\xff"), ""}});
  EXPECT_EQ(outcome(pack_folder(bad_name, root() / "b.qxstudio")), "Tên file không phải UTF-8.");
}

TEST_F(Packing, FileCountAndSizeLimits) {
  auto files = ts::minimal_studio();
  // The loop watches the size of the map, so the two starting files count towards the 10000.
  for (int i = 0; files.size() < 10000; ++i) files.emplace("f/" + std::to_string(i), "");
  ts::write_folder(root() / "many", files);
  const auto packed = pack_folder(root() / "many", root() / "m.qxstudio");
  ASSERT_TRUE(packed) << error_text(packed.error());
  EXPECT_EQ(packed->files, 10000u);
  // One more file in the same folder makes 10001; exactly 10000 has just passed.
  ts::write_folder(root() / "many", {{"f/extra", ""}});
  EXPECT_EQ(outcome(pack_folder(root() / "many", root() / "m2.qxstudio")), "Studio có quá 10000 file.");

  ts::write_folder(root() / "big", ts::minimal_studio());
  // 268435457 is 256 * 1024 * 1024 + 1, the first size over the limit.
  ts::write_sparse(root() / "big" / "big.bin", 268435457);
  EXPECT_EQ(outcome(pack_folder(root() / "big", root() / "big.qxstudio")), "File big.bin vượt quá 256 MB.");
}

}  // namespace
}  // namespace kovra::studio_package
