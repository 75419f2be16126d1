#pragma once
// A scratch folder per test, a store opened in it as the worker opens one, and the host answer of
// a call as one text: the JSON answer, or "error: " and the failure text.

#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/base/json.hpp"
#include "kovra/studio_worker_host/action_clock.hpp"
#include "kovra/studio_stores/migration_records.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host::testing {
namespace fs = std::filesystem;

inline std::string answer(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message;
}

// A deadline a test moves by hand.
class ManualClock final : public ActionClock {
 public:
  bool passed() const override { return past.load(); }
  std::optional<Duration> pause() override {
    ++pauses;
    return left;
  }
  void resume(Duration d) override { resumed.push_back(d); }

  std::atomic<bool> past{false};
  std::optional<Duration> left;
  int pauses = 0;
  std::vector<Duration> resumed;
};

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kovra-worker-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The runtime's own tables in <root>/main.sqlite, made as the runtime makes them (without the
  // store authorizer).
  void make_runtime_tables() {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ / "main.sqlite").c_str(), &db), SQLITE_OK);
    const std::string batch(studio_stores::kInternalTablesSql);
    EXPECT_EQ(sqlite3_exec(db, batch.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  // Opens the store "main" at <root>/main.sqlite.
  void open_main() { ASSERT_TRUE(open_store(stores_, "main", (root_ / "main.sqlite").string(), &clock_)); }

  std::string sql(std::string_view mode, std::string_view text, std::string_view params = "[]") {
    std::string quoted = json::to_string(json::Value(json::String(text)));
    std::string mode_text = json::to_string(json::Value(json::String(mode)));
    return answer(sql_call(stores_, "\"main\"", mode_text, quoted, params));
  }
  std::string all(std::string_view text, std::string_view params = "[]") { return sql("all", text, params); }
  std::string run(std::string_view text, std::string_view params = "[]") { return sql("run", text, params); }

  static void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path root_;
  ManualClock clock_;
  StoreMap stores_;
};

}  // namespace kovra::studio_worker_host::testing
