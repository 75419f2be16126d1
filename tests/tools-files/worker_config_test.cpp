// The worker configuration's text: its fixed member order and the reader's strictness.

#include <gtest/gtest.h>

#include "kovra/tools_files/shell_config.hpp"

namespace kovra::tools_files {
namespace {

// Leaves home, windows_directory and desktop_environment unset so their empty forms can be tested.
// The quotes in the command need escaping, and owner_start is too large for 32 bits.
WorkerConfig sample() {
  WorkerConfig config;
  config.skill_resources.push_back({"/skills/" + std::string(64, 'a'), 7, 9, std::string(64, 'a')});
  config.root = "/work/project";
  config.device = 2049;
  config.inode = 131;
  config.command = "echo \"hi\"";
  config.sandbox = true;
  config.network = false;
  config.owner_pid = 42;
  config.owner_start = 1700000000123456;
  config.lease_path = "/tmp/kovra-0/kovra-exec-lease-1";
  config.lease_token = "token";
  return config;
}

TEST(WorkerConfig, WritesMembersInOrderAndReadsThemBack) {
  WorkerConfig config = sample();
  // Unset members differ: home is written as null, desktop_environment as {}, and
  // windows_directory is left out altogether.
  EXPECT_EQ(config.to_text(),
            R"({"skill_resources":[{"path":"/skills/)" + std::string(64, 'a') + R"(","device":7,"inode":9,"hash":")" +
                std::string(64, 'a') +
                R"("}],"root":"/work/project","device":2049,"inode":131,"command":"echo \"hi\"","sandbox":true,)"
                R"("network":false,"home":null,"owner_pid":42,"owner_start":1700000000123456,)"
                R"("lease_path":"/tmp/kovra-0/kovra-exec-lease-1","lease_token":"token","desktop_environment":{}})");
  auto read = WorkerConfig::read(config.to_text());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, config);

  // This member may hold any JSON value, here a mixed array, and has its fixed place between inode
  // and command.
  config.windows_directory = json::Value(json::Array{1, "x"});
  config.home = "/home/a";
  // The variables are given with XDG_RUNTIME_DIR first, yet the text has DISPLAY first: they are
  // written in name order, so equal settings give equal text.
  config.desktop_environment = {{"XDG_RUNTIME_DIR", "/run/user/1"}, {"DISPLAY", ":0"}};
  const std::string text = config.to_text();
  EXPECT_NE(text.find(R"("inode":131,"windows_directory":[1,"x"],"command")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("desktop_environment":{"DISPLAY":":0","XDG_RUNTIME_DIR":"/run/user/1"})"), std::string::npos);
  // Whitespace after the record is accepted, unlike the trailing x in the next test.
  auto again = WorkerConfig::read(text + " \n\t\r");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, config);
}

TEST(WorkerConfig, ReaderRefusesWhatIsNotExactlyTheRecord) {
  const std::string good = sample().to_text();
  // Replaces the first occurrence, which must exist, or replace throws. The device cases include
  // the value 2049 because "device" also appears earlier, in the skill resource.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  // The owner limits show an unsigned 32-bit field: 2147483648 (2^31) is accepted and 4294967296
  // (2^32) refused. Unknown keys are refused even when null, as are repeated ones. The array form
  // lists all 14 members in written order, with null in the places of windows_directory and home.
  const std::vector<Case> cases = {
      {"extra key holding null", with(R"("root":)", R"("extra":null,"root":)"), false},
      {"root twice", with(R"("device":2049)", R"("root":"/x","device":2049)"), false},
      {"resource without hash", with(R"(,"hash":")" + std::string(64, 'a') + "\"", ""), false},
      {"negative owner", with(R"("owner_pid":42)", R"("owner_pid":-1)"), false},
      {"fractional owner", with(R"("owner_pid":42)", R"("owner_pid":4.5)"), false},
      {"owner past 32 bits", with(R"("owner_pid":42)", R"("owner_pid":4294967296)"), false},
      {"owner above the signed range", with(R"("owner_pid":42)", R"("owner_pid":2147483648)"), true},
      {"trailing characters", good + "x", false},
      {"optional members left out", with(R"("home":null,)", ""), true},
      {"any windows directory", with(R"("command")", R"("windows_directory":{"a":true},"command")"), true},
      {"array form", R"([[],"/r",1,2,null,"c",false,true,null,1,2,"/l","t",{}])", true},
      {"empty input", "", false},
  };
  for (const auto& c : cases) {
    auto read = WorkerConfig::read(c.text);
    // The error is read just when parsing failed, since a successful result holds none.
    EXPECT_EQ(bool(read), c.accepted) << c.name << ": " << (read ? std::string() : read.error().message);
  }
}

}  // namespace
}  // namespace kovra::tools_files
