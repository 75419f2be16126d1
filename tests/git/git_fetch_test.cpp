// The fetch against a real git server on loopback (smart HTTP over HTTPS): the commit, the tree
// listed once, file reads, the refused transports and redirects, the limits and cancellation, and
// the temporary repository gone after every outcome.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "kovra/base/async/runtime.hpp"
#include "kovra/git/fetch.hpp"
#include "support/git_peer.hpp"

namespace kovra::git {
namespace {

using namespace std::chrono_literals;
using testing::FixtureFile;

// Fetches repositories from one local git server and checks the commit, the files or the exact
// error message that comes back. A test publishes a repository under a name, fetches it by URL
// through fetch_now or a spawned task, and then looks at the staging folder, which must be empty
// once the fetch has failed or its FetchedRepository is gone. The server and its home folder are
// shared by the whole suite, while the runtime and the base folder are new for each test. The last
// test needs no server and covers the clean-up of folders left behind.
class GitFetch : public ::testing::Test {
 protected:
  // Started once for all tests of the fixture. Published repositories and changes to the server's
  // home therefore outlive a test, which is why the tests use different repository names.
  static void SetUpTestSuite() { peer_ = new kovra::testing::GitPeer(); }
  static void TearDownTestSuite() { delete peer_; }

  // The process id keeps test processes that run side by side apart. Removing the folder first
  // clears what an earlier run with the same id may have left.
  void SetUp() override {
    ASSERT_TRUE(peer_->ready());
    base_ = std::filesystem::temp_directory_path() / ("kovra-fetch-" + std::to_string(::getpid()));
    std::filesystem::remove_all(base_);
    std::filesystem::create_directories(base_);
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // The lookup answers for HOME and PATH only and reports every other variable as unset. HOME is
  // the server's home folder, so its .gitconfig is the one in play. Both strings are captured by
  // value because the lambda outlives this function.
  GitContext context() {
    GitContext context{runtime_.clock(), runtime_.blocking_executor()};
    const std::string home = peer_->home().string();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    context.environment = [home, path](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      if (std::string_view(name) == "PATH") return path;
      return std::nullopt;
    };
    return context;
  }
  // Roomy values, 80 MiB, 2 MiB and 60 seconds twice, so that a test which lowers one of them runs
  // into that one alone.
  static GitLimits limits() { return GitLimits{80 << 20, 2 << 20, 60s, 60s}; }
  // Blocks the test thread until the fetch has ended. The returned repository owns its folder
  // under staging, so how long the caller holds the result decides when that folder goes.
  Result<FetchedRepository> fetch_now(const std::string& url, std::string reference = "HEAD",
                                      GitLimits with = limits(), async::CancellationToken cancel = {}) {
    return runtime_.block_on(
        fetch(context(), base_ / "staging", url, std::move(reference), std::nullopt, with, cancel));
  }
  // A staging folder that was never made counts as empty, since a fetch may be refused before it
  // creates one.
  bool staging_empty() {
    if (!std::filesystem::exists(base_ / "staging")) return true;
    return std::filesystem::directory_iterator(base_ / "staging") == std::filesystem::directory_iterator();
  }

  static kovra::testing::GitPeer* peer_;
  async::Runtime runtime_;
  std::filesystem::path base_;
};
kovra::testing::GitPeer* GitFetch::peer_ = nullptr;

TEST_F(GitFetch, FetchesOneCommitListsItsTreeAndReadsFiles) {
  const auto commit = peer_->publish("plain", {{"SKILL.md", {"---\nname: plain\n---\nbody\n"}},
                                               {"bin/run.sh", {"#!/bin/sh\n", FixtureFile::Kind::executable}}});
  {
    // The inner block sets the repository's lifetime: its folder must exist while `repo` does and
    // be gone right after the closing brace.
    auto repo = fetch_now(peer_->url("plain"));
    ASSERT_TRUE(repo) << repo.error().message;
    EXPECT_EQ(repo->commit(), commit);
    EXPECT_EQ(repo->reference(), "HEAD");
    auto tree = runtime_.block_on(repo->tree());
    ASSERT_TRUE(tree);
    ASSERT_EQ((*tree)->size(), 2u);
    // Git orders a tree by bytes, so the capital S of SKILL.md comes before the b of bin.
    EXPECT_EQ((**tree)[0].path, "SKILL.md");
    EXPECT_EQ((**tree)[0].kind, EntryKind::File);
    EXPECT_EQ((**tree)[1].kind, EntryKind::Executable);
    auto again = runtime_.block_on(repo->tree());
    // The same pointer, not merely equal contents: the second call hands out the listing already
    // made.
    EXPECT_EQ(tree->get(), again->get());
    EXPECT_EQ(runtime_.block_on(repo->read("SKILL.md", 1000)).value(), "---\nname: plain\n---\nbody\n");
    // The file has 25 bytes, so a limit of 5 is an error and does not give the first 5 bytes.
    EXPECT_EQ(runtime_.block_on(repo->read("SKILL.md", 5)).error().message, kOutputLimit);
    EXPECT_EQ(runtime_.block_on(repo->read("nope", 5)).error().message, kPathNotFound);
    EXPECT_FALSE(staging_empty());
  }
  EXPECT_TRUE(staging_empty());

  // The repository is a temporary that dies at the end of this statement, so staging is empty
  // again at the check below.
  EXPECT_EQ(fetch_now(peer_->url("plain"), "main").value().commit(), commit);
  EXPECT_EQ(fetch_now(peer_->url("plain"), "no-such-branch").error().message, kTransportFailed);
  EXPECT_TRUE(staging_empty());
}

TEST_F(GitFetch, RefusedTransportsAndRedirectsNeverRunAnything) {
  // The repository really exists, so the file and plain path forms below fail for their transport
  // and not for want of a target.
  peer_->publish("safe", {{"SKILL.md", {"x"}}});
  const auto marker = base_ / "marker";
  EXPECT_EQ(fetch_now("file://" + peer_->repository("safe").string()).error().message, kTransportFailed);
  EXPECT_EQ(fetch_now(peer_->repository("safe").string()).error().message, kTransportFailed);
  // The ext transport would run this command, and "% " is its escape for a space within one
  // argument. The marker file would exist if the command had run.
  EXPECT_EQ(fetch_now("ext::sh -c touch% " + marker.string()).error().message, kTransportFailed);
  EXPECT_EQ(fetch_now(peer_->url("safe", "redirect/")).error().message, kTransportFailed);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(staging_empty());
}

TEST_F(GitFetch, HooksAndMonitorsOfTheConfigurationNeverRun) {
  // A hook folder and a file-system monitor named by the person's configuration: the fixed
  // options and the bare, template-less repository leave them unused.
  const auto marker = base_ / "marker";
  const auto hooks = base_ / "hooks";
  std::filesystem::create_directories(hooks);
  for (const char* hook : {"reference-transaction", "post-checkout", "pre-auto-gc", "post-index-change"}) {
    std::ofstream(hooks / hook) << "#!/bin/sh\ntouch " << marker.string() << "\n";
    // Git skips a hook that is not executable, so without this the test would pass without proving
    // anything.
    std::filesystem::permissions(hooks / hook, std::filesystem::perms::owner_all);
  }
  const auto config = peer_->home() / ".gitconfig";
  std::ifstream in(config);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  std::ofstream(config, std::ios::app) << "[core]\n\thooksPath = " << hooks.string() << "\n\tfsmonitor = "
                                       << (hooks / "post-checkout").string() << "\n";
  peer_->publish("hooked",
                 {{"SKILL.md", {"x"}}, {".gitmodules", {"[submodule \"s\"]\n\tpath = s\n\turl = file:///etc\n"}}});
  auto repo = fetch_now(peer_->url("hooked"));
  // Restored before the first ASSERT, which would leave the test on failure and pass the changed
  // configuration on to the tests that share this home.
  std::ofstream(config, std::ios::trunc) << original;
  ASSERT_TRUE(repo) << repo.error().message;
  ASSERT_TRUE(runtime_.block_on(repo->read(".gitmodules", 1000)));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(GitFetch, LimitsAndCancellation) {
  std::string noise;
  // The fixed seed gives the same bytes in every run. Random bytes hardly compress, so 200000 of
  // them stay well above the limit of 50000 even when packed.
  std::srand(7);
  for (int i = 0; i < 200000; ++i) noise.push_back(static_cast<char>(std::rand()));
  peer_->publish("large", {{"blob.bin", {noise}}});
  auto small = limits();
  small.max_repository_bytes = 50000;
  EXPECT_EQ(fetch_now(peer_->url("large"), "HEAD", small).error().message, kRepositoryTooLarge);
  EXPECT_TRUE(staging_empty());

  peer_->publish("stalled", {{"SKILL.md", {"x"}}});
  auto quick = limits();
  quick.fetch_timeout = 1s;
  EXPECT_EQ(fetch_now(peer_->url("stalled", "slow/"), "HEAD", quick).error().message, kFetchTimeout);
  EXPECT_TRUE(staging_empty());

  async::CancellationToken cancel;
  auto running = async::spawn(runtime_.executor(), fetch(context(), base_ / "staging", peer_->url("stalled", "slow/"),
                                                         "HEAD", std::nullopt, limits(), cancel));
  // Gives the fetch time to be under way against the slow address. With a limit of 60 seconds in
  // force, the error below can only come from the cancellation.
  std::this_thread::sleep_for(300ms);
  cancel.cancel();
  // Shorter than the 60 second fetch limit, so a cancellation that had no effect fails at the join
  // and is not hidden by the timeout.
  auto joined = running.join_blocking(20s);
  // Two layers come before the fetch's own result: the join finished in time, and the task ran to
  // its end.
  ASSERT_TRUE(joined && joined->ok());
  EXPECT_EQ(joined->value().error().message, kCancelled);
  EXPECT_TRUE(staging_empty());
}

// What a killed process's fetches left: only folders of the fetch's own name form go, and a link
// of that name is not followed into what it names.
TEST(StaleFetches, OnlyTheFetchFoldersGo) {
  const auto base = std::filesystem::temp_directory_path() / ("kovra-stale-fetch-" + std::to_string(::getpid()));
  std::filesystem::remove_all(base);
  const auto staging = base / "staging";
  const auto outside = base / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "kept") << "kept";
  auto made = make_fetch_directory(staging);
  ASSERT_TRUE(made) << made.error().message;
  // Content in the folder, so removing it has to be recursive.
  std::ofstream(*made / "objects") << "left by a killed fetch";
  // Each name just misses the form of "fetch-" and six letters or digits: three characters, seven,
  // six with an underscore, another prefix, and none at all.
  for (const char* name : {"fetch-abc", "fetch-abcdefg", "fetch-ab_de1", "other", "fetch-"}) {
    std::filesystem::create_directories(staging / name);
  }
  std::ofstream(staging / "fetch-AAAAAA.txt") << "a file";
  // The name fits the form, so only its being a link keeps it in place.
  std::filesystem::create_directory_symlink(outside, staging / "fetch-Link01");
  remove_fetch_directories(staging);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(staging)) left.push_back(entry.path().filename());
  // Directory iteration has no fixed order. Sorted by bytes, capitals come before small letters
  // and "ab_" before "abc".
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fetch-", "fetch-AAAAAA.txt", "fetch-Link01", "fetch-ab_de1", "fetch-abc",
                                            "fetch-abcdefg", "other"}));
  EXPECT_TRUE(std::filesystem::exists(outside / "kept"));
  remove_fetch_directories(base / "missing");  // nothing to do, no failure
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace kovra::git
