// Package paths, the migration list of a store and the icon check.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/studio_contract/icons.hpp"
#include "kovra/studio_contract/migrations.hpp"
#include "kovra/studio_contract/package_paths.hpp"

namespace kovra::studio_contract {
namespace {

// Joins `count` runs of `length` letters with slashes, so the result has count * length + count -
// 1 bytes: segments(16, 1) is 31 bytes long. A count of 0 gives an empty string.
std::string segments(std::size_t count, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += '/';
    out += std::string(length, 'a');
  }
  return out;
}

TEST(StudioPackagePaths, FollowTheSegmentRuleAndTheByteTotal) {
  struct PathRow {
    std::string path;
    bool valid;
  };
  // Eight segments of 127 bytes and seven slashes: 1023; one more byte in the last segment: 1024.
  std::string at_limit = segments(8, 127) + "a";
  // Stops the test if the fixture is not exactly at the limit, since the boundary rows below would
  // then prove nothing.
  ASSERT_EQ(at_limit.size(), 1024u);
  // Limits are tested in pairs, one value on each side: 16 and 17 segments, 128 and 129 bytes in a
  // segment. The path of 17 one-byte segments is just 33 bytes long, so its length cannot be what
  // refuses it.
  const std::vector<PathRow> rows = {
      {"ui/img.2x/icon_dark-mode.png", true},
      {at_limit, true},
      {at_limit + "a", false},  // the pattern alone would allow it
      {segments(16, 1), true},
      {segments(17, 1), false},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"core/.hidden", false},
      {"../x", false},
      {"/abs", false},
      {"a//b", false},
      {"a/", false},
      {"a b", false},
      {"café.txt", false},
      {"a\\b", false},
      {"", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_valid_relative_path(row.path), row.valid) << row.path;
}

TEST(StudioMigrations, ListIsNumberedFromOneWithoutGaps) {
  struct MigrationRow {
    std::set<std::string> files;
    std::string error;                // empty: the list below
    std::vector<std::string> applied;
  };
  // Membership goes by directory, not by leading characters: `db/m2/README` and `db/m.sql` begin
  // with `db/m` but are ignored, while a README inside `db/m` is an error. Versions are matched
  // against the next expected number, so a second 0001 is told that 2 is needed, and 0000 that 1
  // is needed. The part after the underscore may have 64 characters but not 65.
  const std::vector<MigrationRow> rows = {
      {{"studio.json", "db/other.txt"}, "", {}},
      {{"db/m/0002_b.sql", "db/m/0001_a.sql", "db/m2/README", "db/m.sql"}, "", {"db/m/0001_a.sql", "db/m/0002_b.sql"}},
      {{"db/m/0001_a.sql", "db/m/0003_b.sql"}, "Migration db/m/0003_b.sql không liền mạch: cần phiên bản 2.", {}},
      {{"db/m/0001_a.sql", "db/m/0001_b.sql"}, "Migration db/m/0001_b.sql không liền mạch: cần phiên bản 2.", {}},
      {{"db/m/0000_start.sql"}, "Migration db/m/0000_start.sql không liền mạch: cần phiên bản 1.", {}},
      {{"db/m/0001_a.sql", "db/m/README"}, "Tên migration db/m/README phải có dạng 0001_ten.sql.", {}},
      {{"db/m/sub/0001_a.sql"}, "Tên migration db/m/sub/0001_a.sql phải có dạng 0001_ten.sql.", {}},
      {{"db/m/1_init.sql"}, "Tên migration db/m/1_init.sql phải có dạng 0001_ten.sql.", {}},
      {{"db/m/0001-init.sql"}, "Tên migration db/m/0001-init.sql phải có dạng 0001_ten.sql.", {}},
      {{"db/m/0001_Init.sql"}, "Tên migration db/m/0001_Init.sql phải có dạng 0001_ten.sql.", {}},
      {{"db/m/0001_.sql"}, "Tên migration db/m/0001_.sql phải có dạng 0001_ten.sql.", {}},
      {{"db/m/0001_init.SQL"}, "Tên migration db/m/0001_init.SQL phải có dạng 0001_ten.sql.", {}},
      {{"db/m/0001_" + std::string(64, 'a') + ".sql"}, "", {"db/m/0001_" + std::string(64, 'a') + ".sql"}},
      {{"db/m/0001_" + std::string(65, 'a') + ".sql"},
       "Tên migration db/m/0001_" + std::string(65, 'a') + ".sql phải có dạng 0001_ten.sql.", {}},
  };
  for (const auto& row : rows) {
    auto list = read_migrations(row.files, "db/m");
    if (!row.error.empty()) {
      ASSERT_FALSE(list) << row.error;
      EXPECT_EQ(list.error().message, row.error);
      continue;
    }
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> applied;
    // Just the paths are collected here; the numbers are compared in the map case at the end.
    for (const auto& m : *list) applied.push_back(m.path);
    EXPECT_EQ(applied, row.applied);
  }
  // An integrity record's files serve as the package's files.
  const std::map<std::string, std::string> files = {{"m/0002_b.sql", ""}, {"m/0001_a.sql", ""}};
  auto list = read_migrations(files, "m");
  ASSERT_TRUE(list);
  // Compares whole records, which also pins the version numbers 1 and 2 taken from the names.
  EXPECT_EQ(*list, (std::vector<Migration>{{1, "m/0001_a.sql"}, {2, "m/0002_b.sql"}}));
}

TEST(StudioIcons, TypeComesFromTheNameAndTheBytesMustMatchIt) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  // The explicit length is needed because the text holds NUL bytes: without it the string would
  // end after five bytes, at the first of them.
  const std::string webp("RIFF\x10\0\0\0WEBPVP8 ", 16);
  struct IconRow {
    std::string path;
    std::string bytes;
    std::string result;  // the data URL, or the failure's sentence
  };
  // The extension is matched without regard to case, the content is not: `icon.SVG` passes but
  // `<SVG/>` is refused. Size is checked before type, so the oversized `icon.gif` gets the size
  // message. Seven bytes of the PNG signature are one too few.
  const std::vector<IconRow> rows = {
      {"icon.png", png, "data:image/png;base64,iVBORw0KGgpyZXN0"},
      {"ui/icon.SVG", "<svg/>", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"a.WebP", webp, "data:image/webp;base64,UklGRhAAAABXRUJQVlA4IA=="},
      {"icon.webp", png, "Nội dung biểu tượng không khớp với định dạng của nó."},
      {"icon.svg", "<SVG/>", "Nội dung biểu tượng không khớp với định dạng của nó."},
      {"icon.svg", "\xff<svg/>", "Nội dung biểu tượng không khớp với định dạng của nó."},
      {"icon.png", png.substr(0, 7), "Nội dung biểu tượng không khớp với định dạng của nó."},
      {"icon.gif", "GIF89a", "Biểu tượng phải là PNG, WebP hoặc SVG."},
      {".svg", "<svg/>", "data:image/svg+xml;base64,PHN2Zy8+"},
      {"svg", "<svg/>", "Biểu tượng phải là PNG, WebP hoặc SVG."},
      {"icon.gif", std::string(262145, 'x'), "Biểu tượng vượt quá 256 KB."},
      {"icon.svg", "<svg>" + std::string(262144 - 5, ' '), ""},  // exactly at the limit
  };
  for (const auto& row : rows) {
    auto url = icon_data_url(row.path, row.bytes);
    // An empty result asks for success alone, which spares the row at the limit (5 + 262139 =
    // 262144 bytes) from spelling out a huge URL.
    if (row.result.empty()) {
      EXPECT_TRUE(url) << row.path;
    } else if (row.result.starts_with("data:")) {
      ASSERT_TRUE(url) << row.path << ": " << url.error().message;
      EXPECT_EQ(*url, row.result);
    } else {
      ASSERT_FALSE(url) << row.path;
      EXPECT_EQ(url.error().message, row.result);
    }
  }
  EXPECT_EQ(icon_mime("x.png"), "image/png");
  // Without a dot there is no extension, so a file named just `png` has no type.
  EXPECT_FALSE(icon_mime("png"));
}

}  // namespace
}  // namespace kovra::studio_contract
