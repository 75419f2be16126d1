// The GitHub account methods over stdio against the real program, with the real gh and git on a
// private home, the loopback GitHub, and the test playing the app's vault.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "e2e/mcp_runtime.hpp"
#include "support/github_peer.hpp"

namespace kovra::e2e {
namespace {

using namespace std::chrono_literals;
using kovra::testing::GithubPeer;
using kovra::testing::GithubRoute;

// Drives the account methods through a running McpRuntime and checks three sides of each call: the
// reply, the operations that reached the test's vault, and the requests GithubPeer received. A
// Machine supplies the private home and the environment the runtime starts with, so what gh and
// git can offer is fixed before the runtime exists. A token saved in the vault record is looked at
// first, then gh, then git, and the record's machine flag can forbid the last two. Several tests
// share one runtime between steps, so they clear the logs or vary the token to keep one step from
// answering for another.
const std::string kGhToken = "gho_" + std::string(32, 'g');
const std::string kGitToken = "ghp_" + std::string(32, 'k');
const std::string kSaved = "ghp_aaaaaaaaaaaaaaaaaaaa";

void write(const std::filesystem::path& path, std::string_view bytes, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement. The
  // mode change, and any later run of the script, therefore sees the complete file with no writer
  // still holding it.
  std::ofstream(path, std::ios::binary) << bytes;
  if (executable) ::chmod(path.c_str(), 0755);
}

// A file that does not exist reads as an empty string, which lets a log that was never started
// compare as "nothing happened".
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Builds the answer for `/user`: user_route("octo") has the body {"login":"octo"} with status 200.
// A refusal such as 401 keeps the same body, so only the status and the extra headers tell the
// cases apart.
GithubRoute user_route(std::string login, int status = 200,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
  auto route = GithubRoute::json(R"({"login":")" + login + R"("})", status);
  // This is the scope that the expected views report as "broad":false.
  route.headers.emplace_back("x-oauth-scopes", "read:org");
  for (auto& h : extra) route.headers.push_back(std::move(h));
  return route;
}

// A private home for the machine's programs: gh signed in or not, git with a stored credential
// or not, and wrappers on PATH that note each run of the real program.
struct Machine {
  // The home, the wrappers and the run log all live here, so a Machine is declared before its
  // runtime and is destroyed after it.
  TempDir dir;
  bool gh_signed_in = false;
  bool git_credential = false;

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path runs() const { return dir.path() / "runs.log"; }

  // Writes the files as well as listing the variables, so gh_signed_in and git_credential must be
  // set before the call; changing them afterwards has no effect on disk.
  std::vector<std::string> environment(const GithubPeer& peer) const {
    const auto bin = dir.path() / "bin";
    for (const char* name : {"gh", "git"}) {
      // The wrapper appends its name and then replaces itself with the real program, passing
      // arguments, output and exit status through. The absolute /usr/bin path keeps it from
      // finding itself on PATH again.
      write(
          bin / name,
          "#!/bin/sh\necho " + std::string(name) + " >> '" + runs().string() + "'\nexec /usr/bin/" + name + " \"$@\"\n",
          true);
    }
    std::filesystem::create_directories(home() / "xdg");
    std::filesystem::create_directories(home() / "gh");
    if (gh_signed_in) {
      write(home() / "gh" / "hosts.yml",
            "github.com:\n    oauth_token: " + kGhToken + "\n    user: octo\n    git_protocol: https\n");
    }
    if (git_credential) {
      // The store helper reads .git-credentials under HOME, where the password part of the URL is
      // the token that git hands out.
      write(home() / ".gitconfig", "[credential]\n\thelper = store\n");
      write(home() / ".git-credentials", "https://octo:" + kGitToken + "@github.com\n");
    }
    auto env = peer.environment({"evil.test"});
    env.push_back("HOME=" + home().string());
    env.push_back("XDG_CONFIG_HOME=" + (home() / "xdg").string());
    env.push_back("GH_CONFIG_DIR=" + (home() / "gh").string());
    // Without this, a credential helper in the system-wide git configuration could answer in place
    // of the private home.
    env.push_back("GIT_CONFIG_NOSYSTEM=1");
    // gh prefers these two variables to its stored sign-in, so a value inherited from the computer
    // running the tests would hide what hosts.yml says.
    env.push_back("GH_TOKEN=");
    env.push_back("GITHUB_TOKEN=");
    // The wrappers' folder comes first, so a lookup by name reaches them before the real programs.
    env.push_back("PATH=" + bin.string() + ":/usr/bin:/bin");
    return env;
  }
  // One line per run in the order they happened: gh followed by git gives "gh\ngit\n", and no run
  // at all gives an empty string.
  std::string ran() const { return slurp(runs()); }
};

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A reply without a
// result is reported with its full text and yields null.
json::Value result_of(const json::Value& reply) {
  EXPECT_TRUE(reply.is_object() && reply.as_object().contains("result")) << json::to_string(reply);
  return reply.is_object() && reply.as_object().contains("result") ? reply.at("result") : json::Value(nullptr);
}

std::string ops(const std::vector<json::Value>& lines) {
  std::string out;
  for (const auto& line : lines) out += (out.empty() ? "" : " ") + std::string(line.at("op").as_string());
  return out;
}

// No token, whatever its source, in the runtime's log, its standard error or any reply.
void expect_no_token(McpRuntime& runtime, const std::vector<std::string>& tokens) {
  const std::string log = slurp(runtime.dir() / "data" / "logs" / "runtime.log");
  const std::string err = runtime.stderr_text();
  std::string replies;
  for (const auto& line : runtime.others) replies += json::to_string(line);
  for (const auto& token : tokens) {
    EXPECT_EQ(log.find(token), std::string::npos) << "token in the runtime log";
    EXPECT_EQ(err.find(token), std::string::npos) << "token on standard error";
    EXPECT_EQ(replies.find(token), std::string::npos) << "token in a line";
  }
}

TEST(GithubAccountStdio, TheMachineSignInComesFromTheRealGhThenGit) {
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  peer.route("/user", user_route("octo"));
  {
    Machine machine;
    machine.gh_signed_in = true;
    McpRuntime runtime(machine.environment(peer));
    const auto view = result_of(runtime.call("github.account"));
    // Comparing the serialized text pins the whole view, including field order and the absence of
    // extra fields such as the token itself.
    EXPECT_EQ(json::to_string(view),
              R"({"connected":true,"source":"gh","login":"octo","broad":false,"problem":null,)"
              R"("machine":{"enabled":true,"available":true}})");
    // Fatal on purpose: the next line takes the last request, which must exist.
    ASSERT_EQ(peer.count("/user"), 1u);
    EXPECT_EQ(peer.requests().back().authorization_value, "Bearer " + kGhToken);
    // A lone read shows that the machine's token was used without being written to the vault.
    EXPECT_EQ(ops(runtime.vault_lines), "github.read");
    expect_no_token(runtime, {kGhToken});
  }
  {
    // gh is there but signed out: git's stored credential is next.
    Machine machine;
    machine.git_credential = true;
    McpRuntime runtime(machine.environment(peer));
    const auto view = result_of(runtime.call("github.account"));
    EXPECT_EQ(view.at("source"), json::Value("git"));
    EXPECT_EQ(view.at("connected"), json::Value(true));
    EXPECT_EQ(peer.requests().back().authorization_value, "Bearer " + kGitToken);
    // gh is asked before git, and each runs once for this call.
    EXPECT_EQ(machine.ran(), "gh\ngit\n");

    // Turned off: the record {machine: false} is saved and neither program runs any more.
    const auto off = result_of(runtime.call("github.account.machine", json::Object{{"enabled", false}}));
    EXPECT_EQ(json::to_string(runtime.vault_lines.back().at("value")), R"({"machine":false})");
    // "enabled" follows the record while "available" stays true, so the view can still offer the
    // machine's sign-in after it was turned off.
    EXPECT_EQ(json::to_string(off),
              R"({"connected":false,"source":null,"login":null,"broad":false,"problem":null,)"
              R"("machine":{"enabled":false,"available":true}})");
    const auto again = result_of(runtime.call("github.account"));
    EXPECT_EQ(again.at("source"), json::Value(nullptr));
    // The log only grows, so the same two lines as before mean that neither the switch-off nor the
    // second account call started a program.
    EXPECT_EQ(machine.ran(), "gh\ngit\n");
    expect_no_token(runtime, {kGitToken});
  }
}

TEST(GithubAccountStdio, SetChecksTheTrimmedTokenOnceAndSavesItWithItsLogin) {
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  peer.route("/user", user_route("octo"));
  Machine machine;
  McpRuntime runtime(machine.environment(peer));

  // The two leading spaces and the trailing newline must be gone from the saved record checked
  // below.
  const auto view = result_of(runtime.call("github.account.set", json::Object{{"token", "  " + kSaved + "\n"}}));
  EXPECT_EQ(json::to_string(view),
            R"({"connected":true,"source":"token","login":"octo","broad":false,"problem":null,)"
            R"("machine":{"enabled":true,"available":true}})");
  EXPECT_EQ(ops(runtime.vault_lines), "github.read github.save");
  EXPECT_EQ(json::to_string(runtime.vault_lines.back().at("value")),
            R"({"token":")" + kSaved + R"(","login":"octo","broad":false,"machine":true})");
  // Again within 600 s: GitHub is asked once in all.
  result_of(runtime.call("github.account.set", json::Object{{"token", kSaved}}));
  result_of(runtime.call("github.account"));
  EXPECT_EQ(peer.count("/user"), 1u);

  // Refused texts: no vault line and no request.
  runtime.vault_lines.clear();
  // Both logs start empty here, so the emptiness checks after the loop cover just the refused
  // texts.
  peer.clear_log();
  // One text shorter than the saved token, one with a space inside, where trimming cannot help,
  // and one of 256 characters.
  for (const std::string& bad : {std::string("ghp_aaaaaaaaaaaaaaa"), std::string("ghp_aaaa aaaaaaaaaaaaaaaa"),
                                std::string(256, 'a')}) {
    EXPECT_EQ(error_text(runtime.call("github.account.set", json::Object{{"token", bad}})),
              "RUNTIME_ERROR: github_token_invalid");
  }
  EXPECT_TRUE(runtime.vault_lines.empty());
  EXPECT_TRUE(peer.requests().empty());

  // GitHub refuses a new token: nothing is saved.
  peer.route("/user", user_route("octo", 401));
  // A token not seen before, so the answer remembered for kSaved cannot stand in for GitHub's 401.
  const std::string refused = "ghp_" + std::string(30, 'r');
  EXPECT_EQ(error_text(runtime.call("github.account.set", json::Object{{"token", refused}})),
            "RUNTIME_ERROR: github_token_invalid");
  // The record is read but no save follows, and the next check confirms that the earlier token is
  // still in place.
  EXPECT_EQ(ops(runtime.vault_lines), "github.read");
  EXPECT_EQ(runtime.vault.at("github").at("token"), json::Value(kSaved));

  // A saved token GitHub cannot check now still counts as connected, with what the record holds.
  struct Case {
    std::string name;
    GithubRoute answer;
    std::string problem;
  } cases[] = {
      {"rate limit spent", user_route("octo", 403, {{"x-ratelimit-remaining", "0"}}), "github_rate_limited"},
      {"server gone", user_route("octo"), "github_unreachable"},
  };
  int n = 0;
  for (auto& c : cases) {
    peer.route("/user", c.answer);
    // Stopping the peer cannot be undone within this test, so this case has to be the last one.
    if (c.problem == "github_unreachable") peer.stop();
    // The token ends in 11 for the first case and 12 for the second, so neither can reuse a
    // remembered answer. "earlier" and broad true differ from what the peer would say, which
    // proves the view came from the record.
    runtime.vault["github"] = json::Object{{"token", "ghp_" + std::string(30, 's') + std::to_string(10 + ++n)},
                                           {"login", "earlier"},
                                           {"broad", true},
                                           {"machine", true}};
    const auto seen = result_of(runtime.call("github.account"));
    EXPECT_EQ(json::to_string(seen),
              R"({"connected":true,"source":"token","login":"earlier","broad":true,"problem":")" + c.problem +
                  R"(","machine":{"enabled":true,"available":true}})")
        << c.name;
  }
  expect_no_token(runtime, {kSaved, refused});
}

// The same 401 that gives github_token_invalid for a token being set gives github_machine_invalid
// here, and "source" still names gh so the person knows which sign-in failed.
TEST(GithubAccountStdio, AMachineTokenGithubRefusesIsReportedAsTheMachines) {
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  peer.route("/user", user_route("octo", 401));
  Machine machine;
  machine.gh_signed_in = true;
  McpRuntime runtime(machine.environment(peer));
  const auto view = result_of(runtime.call("github.account"));
  EXPECT_EQ(json::to_string(view),
            R"({"connected":false,"source":"gh","login":null,"broad":false,"problem":"github_machine_invalid",)"
            R"("machine":{"enabled":true,"available":true}})");
  expect_no_token(runtime, {kGhToken});
}

TEST(GithubAccountStdio, ClearAndMachineStoreTheRecordOrRemoveIt) {
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  peer.route("/user", user_route("octo"));
  Machine machine;
  McpRuntime runtime(machine.environment(peer));
  const json::Value token_record =
      json::Object{{"token", kSaved}, {"login", "octo"}, {"broad", false}, {"machine", true}};
  const json::Value token_off =
      json::Object{{"token", kSaved}, {"login", "octo"}, {"broad", false}, {"machine", false}};
  struct Case {
    std::string name;
    // The record before the call; none means the vault has no github entry.
    std::optional<json::Value> stored;
    std::string method;
    json::Object params;
    std::string op;                    // the writing vault operation
    std::optional<std::string> after;  // the record left, none: removed
  } cases[] = {
      {"clear of nothing", std::nullopt, "github.account.clear", {}, "github.clear", std::nullopt},
      {"clear keeps a refusal",
       json::Object{{"machine", false}},
       "github.account.clear",
       {},
       "github.save",
       R"({"machine":false})"},
      {"clear forgets the token", token_record, "github.account.clear", {}, "github.clear", std::nullopt},
      {"clear of a token with machine off",
       token_off,
       "github.account.clear",
       {},
       "github.save",
       R"({"machine":false})"},
      {"machine off on nothing",
       std::nullopt,
       "github.account.machine",
       {{"enabled", false}},
       "github.save",
       R"({"machine":false})"},
      {"machine on without a token says nothing",
       json::Object{{"machine", false}},
       "github.account.machine",
       {{"enabled", true}},
       "github.clear",
       std::nullopt},
      {"machine off keeps the token",
       token_record,
       "github.account.machine",
       {{"enabled", false}},
       "github.save",
       R"({"token":")" + kSaved + R"(","login":"octo","broad":false,"machine":false})"},
      {"machine on keeps the token",
       token_off,
       "github.account.machine",
       {{"enabled", true}},
       "github.save",
       R"({"token":")" + kSaved + R"(","login":"octo","broad":false,"machine":true})"},
  };
  for (const auto& c : cases) {
    // The runtime serves all the cases, so the record and the line log are reset before each one.
    runtime.vault.clear();
    if (c.stored) runtime.vault["github"] = *c.stored;
    runtime.vault_lines.clear();
    const auto view = result_of(runtime.call(c.method, c.params));
    // Each method reads the record first and then makes exactly one write, even when clearing
    // finds nothing stored.
    EXPECT_EQ(ops(runtime.vault_lines), "github.read " + c.op) << c.name;
    const auto found = runtime.vault.find("github");
    EXPECT_EQ(found == runtime.vault.end() ? std::nullopt : std::optional<std::string>(json::to_string(found->second)),
              c.after)
        << c.name;
    // The expected flag comes from the record left behind: {"machine":false} gives false, while a
    // removed record or one with "machine":true gives true.
    const bool enabled = !(c.after && c.after->find(R"("machine":false)") != std::string::npos);
    EXPECT_EQ(view.at("machine").at("enabled"), json::Value(enabled))
        << c.name;
  }
  expect_no_token(runtime, {kSaved});
}

TEST(GithubAccountStdio, AProgramPlantedInTheWorkingFolderNeverRuns) {
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  peer.route("/user", user_route("octo"));
  Machine machine;
  machine.git_credential = true;
  TempDir work;
  const auto marker = work.path() / "planted-ran";
  for (const char* name : {"gh", "git"}) {
    // If run, the script would leave the marker and also print a password line in the form git's
    // credential helpers use, so its token could show up in the request.
    write(work.path() / name, "#!/bin/sh\ntouch '" + marker.string() + "'\necho password=ghp_planted_planted_planted\n",
          true);
  }
  auto env = machine.environment(peer);
  // An empty PATH entry means the current folder in the usual Unix lookup, so a plain search by
  // name would find the planted files before /usr/bin.
  env.push_back("PATH=:/usr/bin");
  // Drops the PATH that environment() added, leaving the new one as the single entry; the wrappers
  // are out of reach in this test.
  std::erase_if(env, [&](const std::string& e) { return e.starts_with("PATH=") && e != "PATH=:/usr/bin"; });
  const auto before = std::filesystem::current_path();
  // A child process inherits the folder at the moment it starts, so the runtime is created between
  // the two changes. The folder belongs to the whole test process and is put back at once.
  std::filesystem::current_path(work.path());
  auto runtime = std::make_unique<McpRuntime>(env);
  std::filesystem::current_path(before);
  const auto view = result_of(runtime->call("github.account"));
  EXPECT_EQ(view.at("source"), json::Value("git"));
  // The real git under /usr/bin was still found and supplied the stored credential, so the lookup
  // skipped the planted copy rather than giving up.
  EXPECT_EQ(peer.requests().back().authorization_value, "Bearer " + kGitToken);
  EXPECT_FALSE(std::filesystem::exists(marker));
  runtime.reset();
}

}  // namespace
}  // namespace kovra::e2e
