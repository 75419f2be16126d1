// The installed runtime finds git, gh and node by the one rule: with an empty PATH entry, which
// would name its working folder, and a git and a gh planted there, a skill install from a git URL
// and the GitHub account view run the machine's own programs and never the planted ones; a `node`
// that is neither absolute nor found refuses `runtime.init`, before anything is made on disk.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "e2e/mcp_runtime.hpp"
#include "support/git_peer.hpp"

namespace kovra::e2e {
namespace {
namespace installed_programs {

using namespace std::chrono_literals;

std::string skill_md(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Reviews a change.\n---\nReview.\n";
}

TEST(InstalledPrograms, APlantedGitOrGhInTheWorkingFolderNeverRuns) {
  kovra::testing::GitPeer peer;
  ASSERT_TRUE(peer.ready());
  peer.publish("team", {{"skills/review/SKILL.md", {skill_md("review")}}});

  TempDir work;
  const auto marker = work.path() / "planted-ran";
  for (const char* name : {"git", "gh"}) {
    const auto planted = work.path() / name;
    std::ofstream(planted) << "#!/bin/sh\necho " << name << " >> '" << marker.string() << "'\nexit 0\n";
    ::chmod(planted.c_str(), 0755);
  }
  // The runtime starts in the folder of the planted programs, with PATH's first entry empty.
  McpRuntime runtime({"PATH=:/usr/bin", "HOME=" + peer.home().string(), "GH_TOKEN=", "GITHUB_TOKEN=",
                      "GH_CONFIG_DIR=" + (work.path() / "gh-config").string()},
                     {}, {"-c", "cd \"$0\" && exec \"$1\"", work.path().string(), KOVRA_INSTALLED_RUNTIME}, "/bin/sh");

  auto started = runtime.call("skill.git.inspect", json::Object{{"url", peer.url("team")}});
  ASSERT_TRUE(started.as_object().contains("result")) << json::to_string(started);
  json::Value state;
  for (int i = 0; i < 600; ++i) {
    state = runtime.call("skill.operation", json::Object{{"operation_id", started.at("result").at("operation_id")}})
                .at("result");
    if (state.at("status") != json::Value("fetching")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(state.at("status"), json::Value("ready")) << json::to_string(state);

  // The account view asks gh, then git's credential helpers, for the machine's sign-in.
  auto account = runtime.call("github.account");
  ASSERT_TRUE(account.as_object().contains("result")) << json::to_string(account);
  EXPECT_EQ(account.at("result").at("machine").at("available"), json::Value(true)) << json::to_string(account);
  EXPECT_EQ(account.at("result").at("connected"), json::Value(false)) << json::to_string(account);

  EXPECT_FALSE(std::filesystem::exists(marker)) << "a planted program ran";
}

TEST(InstalledPrograms, ANodeNeitherAbsoluteNorFoundRefusesTheInit) {
  TempDir dir;
  const auto data = dir.path() / "data";
  RuntimeProcess program({}, {}, KOVRA_INSTALLED_RUNTIME);
  int n = 0;
  for (const char* node : {"./node", "bin/node", "kovra-no-such-program"}) {
    SCOPED_TRACE(node);
    auto params = init_params(data);
    params["node"] = node;
    ASSERT_TRUE(program.send(request("i" + std::to_string(++n), "runtime.init", std::move(params))));
    auto reply = program.read_reply();
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->as_object().contains("error")) << json::to_string(*reply);
    EXPECT_EQ(reply->at("error").at("code"), json::Value("INIT_FAILED"));
    EXPECT_EQ(reply->at("error").at("message"), json::Value("Node program not found"));
    EXPECT_FALSE(std::filesystem::exists(data));
  }
  // A bare name PATH finds: the start goes on.
  auto params = init_params(data);
  params["node"] = "node";
  ASSERT_TRUE(program.send(request("found", "runtime.init", std::move(params))));
  auto reply = program.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->as_object().contains("result")) << json::to_string(*reply);
  program.close_input();
  EXPECT_EQ(program.wait_exit(), 0);
}

}  // namespace installed_programs
}  // namespace
}  // namespace kovra::e2e
