// Running the system's tools: output and errors, the 10-second limit that kills a hanging tool
// with what it started, and an opened application (a child the tool leaves behind) surviving the
// tool's end; finding applications by their desktop entries.

#include "kovra/tools_computer/system_tools.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace kovra::tools_computer::system_tools {
namespace {

using namespace std::chrono_literals;

class Folder {
 public:
  Folder() : path_(std::filesystem::temp_directory_path() / ("kovra-tools-" + std::to_string(std::random_device()()))) {
    std::filesystem::create_directories(path_);
  }
  ~Folder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Whether the process runs (a zombie or a missing process does not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

pid_t pid_in(const std::filesystem::path& file) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

Result<std::string> shell(const std::string& script, std::chrono::milliseconds limit = kToolLimit,
                          std::optional<std::string> input = std::nullopt) {
  return run_tool(Run{"/bin/sh", {"-c", script}, std::move(input)}, async::CancellationToken(), limit);
}

TEST(SystemTools, OutputErrorsAndInput) {
  const struct {
    const char* script;
    std::optional<std::string> input;
    bool ok;
    std::string text;
  } cases[] = {
      {"printf 'caf\\303\\251'", std::nullopt, true, "café"},
      {"printf '\\377x'", std::nullopt, true, "\xEF\xBF\xBDx"},  // not UTF-8: replaced
      {"echo '  no such thing  ' >&2; exit 3", std::nullopt, false, "no such thing"},
      {"cat", std::string(3 << 20, 'a'), true, std::string(3 << 20, 'a')},
      {"echo $LC_ALL", std::nullopt, true, "en_US.UTF-8\n"},
      {"kill -9 $$", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = shell(c.script, kToolLimit, c.input);
    ASSERT_EQ(out.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *out : out.error().message, c.text);
  }
}

TEST(SystemTools, AHangingToolIsKilledWithWhatItStarted) {
  Folder folder;
  const auto file = folder.path() / "pid";
  auto out = shell("sleep 30 & echo $! > " + file.string() + "; sleep 30", 300ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "sh did not finish within 10 seconds.");
  const pid_t started = pid_in(file);
  ASSERT_GT(started, 0);
  for (int i = 0; i < 100 && running(started); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(running(started));
}

TEST(SystemTools, WhatAFinishedToolStartedIsLeftAlone) {
  Folder folder;
  const auto file = folder.path() / "pid";
  auto out = shell("sleep 30 >/dev/null 2>&1 & echo $! > " + file.string());
  ASSERT_TRUE(out) << out.error().message;
  const pid_t started = pid_in(file);
  ASSERT_GT(started, 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(running(started));
  ::kill(started, SIGKILL);
}

TEST(SystemTools, ApplicationsByEntryIdOrName) {
  Folder folder;
  std::filesystem::create_directories(folder.path() / "applications");
  std::ofstream(folder.path() / "applications" / "org.example.Notes.desktop")
      << "[Desktop Entry]\nType=Application\nName=Quick Notes\nExec=true\n[Desktop Action new]\nName=Other\n";
  const std::vector<std::string> dirs{folder.path().string()};
  EXPECT_EQ(application_entry("quick notes", dirs), "org.example.Notes");
  EXPECT_EQ(application_entry("org.example.notes", dirs), "org.example.Notes");
  EXPECT_EQ(application_entry("Other", dirs), std::nullopt);  // an action's name is not the application's
  EXPECT_EQ(application_entry("Nothing", dirs), std::nullopt);
}

TEST(SystemTools, OpenRefusals) {
  const struct {
    const char* target;
    const char* message;
  } cases[] = {
      {"-a Calculator", "Could not open -a Calculator: a target cannot start with \"-\""},
      {" /no/such/file ", "/no/such/file does not exist."},
      {"No Such Application 42", "Could not open No Such Application 42: No application named No Such Application 42."},
  };
  for (const auto& c : cases) {
    auto opened = open(c.target, async::CancellationToken());
    ASSERT_FALSE(opened) << c.target;
    EXPECT_EQ(opened.error().message, c.message);
  }
}

}  // namespace
}  // namespace kovra::tools_computer::system_tools
