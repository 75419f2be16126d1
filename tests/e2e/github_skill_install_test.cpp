// Skill installs from the GitHub web host carry the token the account resolves: with nothing
// saved, the machine's own sign-in (the real gh on a private home) when the record allows it, and
// nothing when it does not. The git server plays github.com on a loopback address of its own.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include "e2e/mcp_runtime.hpp"
#include "kovra/base/base64.hpp"
#include "support/git_peer.hpp"

namespace kovra::e2e {
namespace {

using namespace std::chrono_literals;

// Inspects one repository twice through the same runtime, first with an empty vault and then with
// a record that forbids the machine's sign-in, and compares the Authorization values the git peer
// saw. Git is led to the peer by the private .gitconfig, while gh takes its token from the private
// hosts.yml. The peer's list keeps growing, so the second round is judged only from where the
// first one ended.
const std::string kMachineToken = "gho_" + std::string(32, 'm');

void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string loopback_address() {
  std::random_device random;
  return "127." + std::to_string(1 + random() % 250) + "." + std::to_string(1 + random() % 250) + "." +
         std::to_string(2 + random() % 250);
}

TEST(GithubSkillInstall, CarriesTheMachineTokenOnlyWhenTheRecordAllowsIt) {
  kovra::testing::GitPeer peer({.address = loopback_address(), .port = 443, .host_name = "github.com"});
  ASSERT_TRUE(peer.ready());
  peer.publish("octo/skills",
               {{"skills/review/SKILL.md", {"---\nname: review\ndescription: Reviews.\n---\nReview.\n"}}});

  TempDir home;
  put_file(home.path() / "gh" / "hosts.yml",
        "github.com:\n    oauth_token: " + kMachineToken + "\n    user: octo\n    git_protocol: https\n");
  // Git must accept the peer's certificate and connect to its address while the URL still says
  // github.com, because the token is meant for that host.
  put_file(home.path() / ".gitconfig", "[http]\n\tsslCAInfo = " + peer.certificate().string() +
                                        "\n\tcurloptResolve = github.com:443:" + peer.address() + "\n");
  McpRuntime runtime({"HOME=" + home.path().string(), "GH_CONFIG_DIR=" + (home.path() / "gh").string(),
                      "XDG_CONFIG_HOME=" + (home.path() / "xdg").string(), "GIT_CONFIG_NOSYSTEM=1", "GH_TOKEN=",
                      "GITHUB_TOKEN="});

  // Starts an inspection and polls its operation up to 600 times, 100 ms apart, so about a minute
  // at least before it gives up with null.
  auto inspect = [&]() {
    auto started = runtime.call("skill.git.inspect", json::Object{{"url", peer.url("octo/skills")}});
    EXPECT_TRUE(started.as_object().contains("result")) << json::to_string(started);
    const auto id = started.at("result").at("operation_id");
    for (int i = 0; i < 600; ++i) {
      auto state = runtime.call("skill.operation", json::Object{{"operation_id", id}}).at("result");
      // Any status other than "fetching" ends the wait, a failure included, so the callers check
      // for "ready" themselves.
      if (state.at("status") != json::Value("fetching")) return state;
      std::this_thread::sleep_for(100ms);
    }
    return json::Value(nullptr);
  };
  // Git sends credentials over HTTPS as Basic, with the token as the password of the user
  // x-access-token.
  const std::string basic = "Basic " + base64::encode("x-access-token:" + kMachineToken);

  auto allowed = inspect();
  EXPECT_EQ(allowed.at("status"), json::Value("ready")) << json::to_string(allowed);
  auto seen = peer.authorizations();
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(seen.empty());
  for (const auto& line : seen) EXPECT_TRUE(line.ends_with(" " + basic)) << line;

  // The machine's sign-in forbidden: the same repository is read without credentials.
  runtime.vault["github"] = json::Object{{"machine", false}};
  const auto before = seen.size();
  auto forbidden = inspect();
  EXPECT_EQ(forbidden.at("status"), json::Value("ready")) << json::to_string(forbidden);
  seen = peer.authorizations();
  // The second inspection must have reached the peer itself; if a result had been reused there
  // would be no new lines to judge.
  ASSERT_GT(seen.size(), before);
  // Starts at the first new entry: with 3 lines from the allowed round, checking begins at index
  // 3. A line ending in " -" is a request without credentials.
  for (std::size_t i = before; i < seen.size(); ++i) EXPECT_TRUE(seen[i].ends_with(" -")) << seen[i];

  const std::string log = [&] {
    std::ifstream in(runtime.dir() / "data" / "logs" / "runtime.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(log.find(kMachineToken), std::string::npos);
}

}  // namespace
}  // namespace kovra::e2e
