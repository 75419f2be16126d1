// The rotating log file, its record format and its level setting.

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "kovra/runtime/logging/runtime_log.hpp"

namespace kovra::runtime::logging {
namespace {

namespace fs = std::filesystem;

struct Folder {
  Folder() {
    std::random_device random;
    path = fs::temp_directory_path() / ("kovra-log-" + std::to_string(random()));
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(LogRotation, RotatesBeforeARecordWouldPassTheCap) {
  Folder folder;
  auto writer = RotatingWriter::open(folder.path, 10, 3);
  ASSERT_TRUE(writer);
  auto& log = **writer;
  ASSERT_TRUE(log.write("aaaa\n"));
  ASSERT_TRUE(log.write("bbbb\n"));  // exactly at the cap: no rotation
  ASSERT_TRUE(log.write("c\n"));     // would pass it: rotates first
  EXPECT_EQ(text(folder.path / "runtime.log.1"), "aaaa\nbbbb\n");
  EXPECT_EQ(text(folder.path / "runtime.log"), "c\n");
  ASSERT_TRUE(log.write("dddddddddddddddd\n"));  // larger than the cap: whole, in a fresh file
  ASSERT_TRUE(log.write("e\n"));
  EXPECT_EQ(text(folder.path / "runtime.log.2"), "c\n");
  EXPECT_EQ(text(folder.path / "runtime.log.1"), "dddddddddddddddd\n");
  EXPECT_EQ(text(folder.path / "runtime.log"), "e\n");
  ASSERT_TRUE(log.write("ffffffffff\n"));
  // Three files at most: the oldest is replaced.
  EXPECT_EQ(text(folder.path / "runtime.log.2"), "dddddddddddddddd\n");
  EXPECT_FALSE(fs::exists(folder.path / "runtime.log.3"));
  for (const auto& name : {"runtime.log", "runtime.log.1", "runtime.log.2"}) {
    EXPECT_EQ(fs::status(folder.path / name).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
  EXPECT_EQ(fs::status(folder.path).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(LogRotation, ABatchRotatesWhereItsRecordsWouldOneByOne) {
  Folder folder;
  auto writer = RotatingWriter::open(folder.path, 10, 3);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write_batch({"aaaa\n", "bbbb\n", "c\n", "dddddddddddddddd\n", "e\n"}));
  EXPECT_EQ(text(folder.path / "runtime.log.2"), "c\n");
  EXPECT_EQ(text(folder.path / "runtime.log.1"), "dddddddddddddddd\n");
  EXPECT_EQ(text(folder.path / "runtime.log"), "e\n");
}

TEST(LogRotation, AReopenedLogCountsWhatItHolds) {
  Folder folder;
  {
    auto writer = RotatingWriter::open(folder.path, 10, 3);
    ASSERT_TRUE(writer);
    ASSERT_TRUE((*writer)->write("12345678\n"));
  }
  auto writer = RotatingWriter::open(folder.path, 10, 3);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("xx\n"));
  EXPECT_EQ(text(folder.path / "runtime.log.1"), "12345678\n");
  EXPECT_EQ(text(folder.path / "runtime.log"), "xx\n");
}

TEST(LogRotation, OneFileKeptMeansTheOldIsDeleted) {
  Folder folder;
  auto writer = RotatingWriter::open(folder.path, 4, 0);
  ASSERT_TRUE(writer);
  ASSERT_TRUE((*writer)->write("aaa\n"));
  ASSERT_TRUE((*writer)->write("b\n"));
  EXPECT_EQ(text(folder.path / "runtime.log"), "b\n");
  EXPECT_FALSE(fs::exists(folder.path / "runtime.log.1"));
}

TEST(LogRotation, LevelsAndRecords) {
  struct Case {
    std::optional<std::string_view> value;
    Level level;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Level::info}, {"debug", Level::debug}, {"warn", Level::warn},   {"error", Level::error},
      {"Debug", Level::info},      {"Off", Level::info},    {"", Level::info},       {"trace", Level::info},
  };
  for (const auto& c : cases) EXPECT_EQ(level_from_text(c.value), c.level) << (c.value ? *c.value : "unset");
  EXPECT_EQ(format_record("2026-01-02T03:04:05.000006Z", Level::warn, json::Object{{"event", "request"}, {"id", "1"}}),
            R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"WARN","fields":{"event":"request","id":"1"}})"
            "\n");
  // Failure texts are scrubbed of secrets whichever step logs them.
  EXPECT_EQ(format_record("2026-01-02T03:04:05.000006Z", Level::warn,
                          json::Object{{"event", "run_failure_unrecorded"},
                                       {"error", "HTTP 401: Authorization: Bearer sk-abcdefghijklmnop1"},
                                       {"detail", "password=hunter2"},
                                       {"run", "password=kept"}}),
            R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"WARN","fields":{"event":"run_failure_unrecorded",)"
            R"("error":"HTTP 401: Authorization: Bearer [redacted]","detail":"password=[redacted]",)"
            R"("run":"password=kept"}})"
            "\n");
  // Credential members go wherever they stand, the text scrubber cannot see JSON values.
  EXPECT_EQ(format_record("2026-01-02T03:04:05.000006Z", Level::info,
                          json::Object{{"event", "relay"},
                                       {"link", json::Object{{"token", "t"}, {"port", 1}}},
                                       {"frames", json::Array{json::Object{{"ticket", "k"}, {"signature", "s"}}}},
                                       {"private_key", "p"}}),
            R"({"timestamp":"2026-01-02T03:04:05.000006Z","level":"INFO","fields":{"event":"relay",)"
            R"("link":{"port":1},"frames":[{}]}})"
            "\n");
  auto now = timestamp_now();
  ASSERT_EQ(now.size(), 27u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace kovra::runtime::logging
