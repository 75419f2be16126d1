// Start-up recovery of tool processes a previous runtime left behind.

#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "kovra/runtime/program/process_recovery.hpp"

namespace kovra::runtime::program {
namespace {

namespace fs = std::filesystem;

TEST(ProgramProcessRecovery, ReportsAndRemovesOnlyStaleLeases) {
  std::random_device random;
  fs::path temp = fs::temp_directory_path() / ("kovra-recovery-" + std::to_string(random()));
  fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  auto touch = [](const fs::path& p) { std::ofstream(p) << "lease"; };
  const std::string unit = "kovra-task-" + std::string(32, 'A');
  auto record = [&](json::Value u, std::optional<fs::path> lease) {
    json::Object o{{"unit", std::move(u)}};
    if (lease) o["lease_path"] = lease->string();
    return json::Value(o);
  };
  struct Case {
    std::string name;
    json::Array payloads;
    std::string error;  // empty: succeeds
    std::vector<std::pair<fs::path, bool>> files;  // lease files and whether they remain
  };
  const std::vector<Case> cases = {
      {"nothing left", {}, "", {}},
      {"a valid record", {record(json::String(unit), temp / "kovra-exec-lease-1")}, "Previous process cleanup is unconfirmed",
       {{temp / "kovra-exec-lease-1", false}}},
      {"a lease elsewhere", {record(json::String(unit), elsewhere / "kovra-exec-lease-2")}, "Previous process cleanup is unconfirmed",
       {{elsewhere / "kovra-exec-lease-2", true}}},
      {"another name", {record(json::String(unit), temp / "other-3")}, "Previous process cleanup is unconfirmed",
       {{temp / "other-3", true}}},
      {"no unit", {json::Object{}}, "Missing service identity", {}},
      {"unit not text", {record(7, std::nullopt)}, "Missing service identity", {}},
      {"31 digits", {record(json::String("kovra-task-" + std::string(31, 'a')), std::nullopt)}, "Invalid process identity", {}},
      {"not hex", {record(json::String("kovra-task-" + std::string(32, 'g')), std::nullopt)}, "Invalid process identity", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, remains] : c.files) touch(path);
    auto recovered = recover_process_records(c.payloads, temp);
    if (c.error.empty()) {
      EXPECT_TRUE(recovered);
    } else {
      ASSERT_FALSE(recovered);
      EXPECT_EQ(recovered.error().message, c.error);
    }
    for (const auto& [path, remains] : c.files) EXPECT_EQ(fs::exists(path), remains) << path;
  }
  fs::remove_all(temp);
}

}  // namespace
}  // namespace kovra::runtime::program
