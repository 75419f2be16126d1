// The accessibility check: the probe's answer line, the probe child's outcomes (an answer after a
// blank line, a first line that is not the answer, a string flag, a failing exit, no answer in
// time) and the one prompt per process.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "kovra/runtime/computer/accessibility_check.hpp"

namespace kovra::runtime::computer {
namespace {

TEST(AccessibilityProbe, AnswerLines) {
  struct Case {
    std::string output;
    std::optional<bool> answer;
  };
  const Case cases[] = {
      {probe_line(true) + "\n", true},
      {probe_line(false), false},
      {"\n  \r\n{\"accessibility_trusted\":true}\r\n", true},
      {"hello\n{\"accessibility_trusted\":true}\n", std::nullopt},
      {"{\"accessibility_trusted\":\"true\"}\n", std::nullopt},
      {"[true]\n", std::nullopt},
      {"{}\n", std::nullopt},
      {"", std::nullopt},
      {"\xff\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_probe_answer(c.output), c.answer) << c.output;
  EXPECT_EQ(probe_line(true), R"({"accessibility_trusted":true})");
}

class ProbePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("kovra-probe-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string script(const std::string& name, const std::string& body) {
    const auto path = dir / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  std::filesystem::path dir;
};

TEST_F(ProbePrograms, OnlyAPromptAnswerFromAProbeThatEndsWellCounts) {
  struct Case {
    std::string name;
    std::string body;
    ProbeAnswer answer;
  };
  const Case cases[] = {
      {"trusted", R"(echo; echo '{"accessibility_trusted":true}')", ProbeAnswer::trusted},
      {"refused", R"(echo '{"accessibility_trusted":false}')", ProbeAnswer::not_trusted},
      {"chatty", R"(echo starting; echo '{"accessibility_trusted":true}')", ProbeAnswer::unknown},
      {"failing", R"(echo '{"accessibility_trusted":true}'; exit 1)", ProbeAnswer::unknown},
      {"slow", "sleep 5", ProbeAnswer::unknown},
      {"checks-its-argument", R"([ "$1" = --accessibility-probe ] && echo '{"accessibility_trusted":true}')",
       ProbeAnswer::trusted},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    // Only the slow probe is held to a short limit: on a loaded machine a shell may take longer than
    // that just to start, and the others must answer rather than run out of time.
    const auto limit = c.name == "slow" ? std::chrono::milliseconds(400) : kProbeLimit;
    EXPECT_EQ(probe(script(c.name, c.body), limit), c.answer) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name;
  }
  EXPECT_EQ(probe((dir / "missing").string()), ProbeAnswer::unknown);
  EXPECT_EQ(probe(""), ProbeAnswer::unknown);
}

TEST_F(ProbePrograms, TheCheckPromptsOnceThenAsksTheProbe) {
  int prompts = 0;
  bool trusted = false;
  std::atomic<bool> prompted{false};
  TrustCheck check{[&] { return trusted; }, [&] { return ++prompts, false; },
                   script("refused", R"(echo '{"accessibility_trusted":false}')"), std::chrono::milliseconds(2000)};
  for (int i = 0; i < 2; ++i) {
    auto checked = ensure_trusted(check, prompted);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code, kControlPermissionMissingCode);
    EXPECT_EQ(checked.error().message, kControlPermissionMissingText);
  }
  EXPECT_EQ(prompts, 1);

  check.executable = script("trusted", R"(echo '{"accessibility_trusted":true}')");
  EXPECT_TRUE(ensure_trusted(check, prompted));
  check.executable = "";
  trusted = true;  // a trusted process starts no child at all
  EXPECT_TRUE(ensure_trusted(check, prompted));
  EXPECT_EQ(prompts, 1);
}

}  // namespace
}  // namespace kovra::runtime::computer
