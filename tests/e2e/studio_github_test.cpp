// Studios from GitHub over stdio against the real program: the loopback GitHub (assets and source
// archives behind a 302 to their download hosts, as GitHub answers), repositories and archives made
// by the real git, the real test builder on an extracted source, a built worker core run in the
// sandbox, and the app's vault played by the test.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "e2e/mcp_runtime.hpp"
#include "kovra/platform/sandbox.hpp"
#include "support/github_peer.hpp"
#include "support/studio_archives.hpp"

namespace kovra::e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = kovra::test_support;
using kovra::testing::GithubPeer;
using kovra::testing::GithubRoute;

// Plays GitHub and the app's vault around the real program and follows a repository from resolve
// to plan to install. The fixture's helpers register routes on the loopback peer: repository, tag,
// then a release asset or a source archive. Tests set these up before they resolve. A resolve that
// succeeds leaves a plan in the staging folder and installing that plan empties it, so
// `staging_left` is the common check after both success and failure. One test replaces the builder
// with a shell script to steer what the build step answers.
constexpr const char* kGit = "GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                             "GIT_COMMITTER_EMAIL=t@t HOME=/nonexistent git ";

// The manifest names a `source` and an `entry`, but the test repositories hold no `core/core.js`.
// The entry has to come from a build. The store's key "main" is what the core reaches as
// `stores.main`.
constexpr std::string_view kLedgerManifest =
    R"({"contract":1,"id":"com.example.ledger","name":{"en":"Ledger","vi":"Sổ"},"version":"2.0.0",)"
    R"("surfaces":{"main":{"entry":"ui/index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"worker","source":"core/index.ts","entry":"core/core.js","protocol":"mcp-stdio"},)"
    R"("actions":"core","stores":[{"key":"main","kind":"sqlite","migrations":"migrations"}]})";

// Its one action reads a table that the repository's migration creates and nothing fills, so a
// working core answers an empty `items` list.
constexpr std::string_view kLedgerCore = R"(import { defineStudio } from '@kovra/studio/core';

export default defineStudio(({ stores }) => ({
  'items.list': {
    title: 'Xem danh sách',
    effect: 'read',
    run: () => ({ items: stores.main.all<{ title: string }>('SELECT title FROM items ORDER BY id') }),
  },
}));
)";

// A native core has an `entry` pattern and no `source`, so there is nothing to build it from.
constexpr std::string_view kNativeManifest =
    R"({"contract":1,"id":"com.example.native","name":{"en":"Native"},"version":"1.0.0",)"
    R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}},)"
    R"("core":{"kind":"native","entry":"core/{os}-{arch}/studio-core","protocol":"mcp-stdio"},"actions":"core"})";

// Single quotes keep spaces and `$` literal for the shell. The path itself must not contain a
// single quote, since that would end the quoting.
std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Blocks until the shell has ended, so consecutive calls run strictly one after the other. True
// means exit status 0.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// A repository of `files` with one commit tagged `tag`; its commit id.
std::string commit_repository(const fs::path& at, const ts::StudioFiles& files, const std::string& tag) {
  ts::write_folder(at, files);
  // `kGit` is a run of variable assignments followed by `git `, so the shell applies them to this
  // one command. They supply the author and leave out system and home settings, so the machine's
  // git configuration does not affect the commit.
  run(std::string(kGit) + "init -q -b main " + shell_quoted(at));
  run(std::string(kGit) + "-C " + shell_quoted(at) + " add -A");
  run(std::string(kGit) + "-C " + shell_quoted(at) + " commit -q -m one");
  run(std::string(kGit) + "-C " + shell_quoted(at) + " tag " + tag);
  // The id is written beside the repository, not inside it: for `ledger` the file is `ledger.sha`.
  // The work tree stays as it was committed.
  const auto out = at.parent_path() / (at.filename().string() + ".sha");
  run(std::string(kGit) + "-C " + shell_quoted(at) + " rev-parse HEAD > " + shell_quoted(out));
  std::string sha = ts::read_bytes(out);
  while (!sha.empty() && sha.back() == '\n') sha.pop_back();
  // The trailing newline is gone by now. It would otherwise end up in route paths, JSON bodies and
  // archive names.
  return sha;
}

// A process that is gone or a zombie no longer runs; a killed one is given a moment to end.
bool ended_soon(pid_t pid) {
  auto running = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable line means the process no longer exists, which counts as not running.
    if (!std::getline(stat, line)) return false;
    // The process name stands in parentheses and may itself contain spaces or a ")", so the last
    // ")" is the one to look for. The state letter is two characters on: in "123 (sleep) Z 1" the
    // bracket is at 10 and "Z" at 12.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // Waits at most 100 times 20 ms, about two seconds, and stops early once the process is gone.
  // The state is read afresh for the return value.
  for (int i = 0; i < 100 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !running();
}

// A builder in place of the app's, run by /bin/sh: what it does is named by `mode.txt` in the
// source it is given. Processes it leaves note their ids in KOVRA_TEST_GRANDCHILD.
constexpr std::string_view kFakeBuilder = R"sh(mode=$(cat "$1/mode.txt")
built() { mkdir -p "$1/core" && cp "$1/prebuilt.js" "$1/core/core.js"; }
case "$mode" in
  log) built "$1"; echo building; echo '{"ok":true,"errors":[]}' ;;
  stderr) built "$1"; echo building >&2; echo '{"ok":true,"errors":[]}' ;;
  status1) built "$1"; echo '{"ok":true,"errors":[],"took":3}'; exit 1 ;;
  chatty) exec yes ;;
  holding) sleep 300 & echo $! > "$KOVRA_TEST_GRANDCHILD"; exit 0 ;;
  detached) built "$1"; sleep 300 >/dev/null 2>&1 & echo $! > "$KOVRA_TEST_GRANDCHILD"; echo '{"ok":true,"errors":[]}' ;;
  shapeless) echo '{"ok":"true","errors":[]}' ;;
  quiet) echo '{"ok":false,"errors":[]}' ;;
  environment) printf '{"ok":false,"errors":[{"file":"%s","message":"%s"}]}' "$ELECTRON_RUN_AS_NODE" "$(cat)" ;;
esac
)sh";

// A finished core that the shell builder copies to `core/core.js`, so its successful modes produce
// an entry file without compiling anything.
constexpr std::string_view kPrebuiltCore =
    R"js(var __kovraStudioModule={default:{factory:()=>({"items.list":{title:"Xem",effect:"read",)js"
    R"js(run:()=>({items:[]})}})}};)js";

// An empty `KOVRA_NODE` or a missing esbuild folder means the real builder cannot run, and the
// tests are then skipped instead of failed.
bool test_builder_present() {
  return !std::string(KOVRA_NODE).empty() && fs::exists("/var/cache/kovra/studio-builder/node_modules/esbuild");
}

class StudioGithubE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer comes first, so a peer that did not start is a failure even on a machine without
    // the builder. Either outcome keeps the test body from running.
    ASSERT_TRUE(peer.ready());
    if (!test_builder_present()) GTEST_SKIP() << "no test builder (scripts/setup installs it)";
  }

  // `owner/name` answers as a repository; `private` as given.
  void repository(const std::string& name, bool is_private = false) {
    peer.route("/repos/" + name, GithubRoute::json(is_private ? R"({"private":true})" : R"({"private":false})"));
  }
  // The tag `tag` of `name` names `sha`.
  void tag(const std::string& name, const std::string& tag, const std::string& sha) {
    // The first route only confirms that the tag exists; its body carries no commit. The commit id
    // comes from the second.
    peer.route("/repos/" + name + "/git/ref/tags/" + tag, GithubRoute::json(R"({"ref":"x"})"));
    peer.route("/repos/" + name + "/commits/" + tag, GithubRoute::json(R"({"sha":")" + sha + R"("})"));
  }
  // The latest release of `name` is `tag` with one package asset, streamed from `file` past a
  // redirect to the download host.
  void release(const std::string& name, const std::string& tag, const fs::path& file, int asset) {
    const std::string id = std::to_string(asset);
    // The asset's `size` is the real size of `file`, so what the release announces agrees with
    // what is downloaded. `file` must therefore exist before this call. Calling again for the same
    // repository makes the new tag the latest release.
    peer.route("/repos/" + name + "/releases/latest",
               GithubRoute::json(R"({"tag_name":")" + tag + R"(","assets":[{"id":)" + id +
                                 R"(,"name":"notes.qxstudio",)"
                                 R"("size":)" +
                                 std::to_string(fs::file_size(file)) + "}]}"));
    peer.route("/repos/" + name + "/releases/assets/" + id,
               GithubRoute::moved("https://objects.githubusercontent.com/a/" + id + "?sig=1"));
    GithubRoute body;
    body.file = file;
    // Registered under the download host and with the query string, to match the redirect's target
    // exactly. With asset 7 that is "/a/7?sig=1".
    peer.route("/a/" + id + "?sig=1", body, "objects.githubusercontent.com");
  }
  // The source archive of `sha`, made by git from `repo`, past a redirect to the archive host.
  void zipball(const std::string& name, const fs::path& repo, const std::string& sha) {
    // `repo` must already contain the commit `sha`. The archive puts everything under one top
    // folder named after the first seven characters, such as "top-1a2b3c4/", so the program has to
    // look below it for `studio.json`.
    const fs::path archive = scratch.path() / (sha + ".zip");
    run(std::string(kGit) + "-C " + shell_quoted(repo) + " archive --format=zip --prefix=top-" + sha.substr(0, 7) +
        "/ " + sha + " -o " + shell_quoted(archive));
    peer.route("/repos/" + name + "/zipball/" + sha,
               GithubRoute::moved("https://codeload.github.com/" + name + "/zip/" + sha));
    GithubRoute body;
    body.file = archive;
    // The path here must equal the path of the redirect above, or the download ends at a route
    // that does not exist.
    peer.route("/" + name + "/zip/" + sha, body, "codeload.github.com");
  }

  // The builder the runtime is given, with the test builder script.
  static json::Object builder_init() {
    // A runtime started without these two members refuses to build a worker core, which the source
    // test uses for its second runtime.
    return json::Object{{"node", KOVRA_NODE}, {"studio_builder", KOVRA_STUDIO_BUILDER_SCRIPT}};
  }
  // No saved token and the machine's own sign-in off: requests go without a token.
  static void without_token(McpRuntime& runtime) { runtime.vault["github"] = json::Object{{"machine", false}}; }

  static std::vector<std::string> staging_left(McpRuntime& runtime) {
    std::vector<std::string> names;
    const fs::path staging = runtime.dir() / "data" / "studios" / ".staging";
    // The staging folder may not exist yet; that counts as nothing left. The iterator below would
    // throw on a missing folder.
    if (!fs::exists(staging)) return names;
    for (const auto& entry : fs::directory_iterator(staging)) names.push_back(entry.path().filename().string());
    return names;
  }

  // The tests keep their runtimes in local variables, so a program has ended before the peer and
  // the scratch folder are destroyed.
  GithubPeer peer;
  TempDir scratch;
};

// A reply without a result records a failure but does not stop the test. It reads as null, so
// callers assert `is_object()` before they use members.
json::Value result(const json::Value& reply) {
  EXPECT_TRUE(reply.is_object() && reply.as_object().contains("result")) << json::to_string(reply);
  return reply.is_object() && reply.as_object().contains("result") ? reply.at("result") : json::Value(nullptr);
}

TEST_F(StudioGithubE2E, AReleaseAssetIsPlannedInstalledAndCheckedForANewerRelease) {
  const fs::path package = scratch.path() / "notes.qxstudio";
  ts::write_archive(package, ts::package_entries(ts::minimal_studio()));
  // The release form takes the commit from the tag's route, so a made-up id of 40 hex characters
  // will do; no git repository is needed.
  const std::string first = std::string(40, 'a');
  const std::string second = std::string(40, 'b');
  repository("octo/notes", /*private=*/true);
  release("octo/notes", "v1.0.0", package, 7);
  tag("octo/notes", "v1.0.0", first);
  McpRuntime runtime(peer.environment(), builder_init());
  without_token(runtime);

  // Without a `ref` the latest release is used, and the install below is then marked
  // `follows_latest`.
  const auto plan = result(runtime.call("studio.github.resolve", json::Object{{"repository", "octo/notes"}}));
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan.at("studio").at("id"), "com.example.notes");
  std::vector<std::string> tail;
  for (const auto& member : plan.as_object()) tail.emplace_back(member.key());
  // Keeps the last five keys. The check is thus that the GitHub members follow the general plan
  // members, in this order. A plan has to have at least five members for the subtraction to be
  // valid.
  tail.erase(tail.begin(), tail.end() - 5);
  EXPECT_EQ(tail, (std::vector<std::string>{"repository", "form", "private", "tag", "commit"}));
  EXPECT_EQ(
      json::to_string(json::Object{{"repository", plan.at("repository")},
                                   {"form", plan.at("form")},
                                   {"private", plan.at("private")},
                                   {"tag", plan.at("tag")},
                                   {"commit", plan.at("commit")}}),
      R"({"repository":"octo/notes","form":"release","private":true,"tag":"v1.0.0","commit":")" + first + R"("})");
  // The asset came from the download host without the token's header, as an octet stream.
  bool downloaded = false;
  // The `downloaded` flag keeps the loop from passing when no request reached the download host at
  // all.
  for (const auto& request : peer.requests()) {
    if (request.host != "objects.githubusercontent.com") continue;
    downloaded = true;
    EXPECT_FALSE(request.authorization);
  }
  EXPECT_TRUE(downloaded);

  // Installing takes only the plan's own id from the resolve; the repository, tag and commit are
  // remembered with the plan and come back in `source`.
  const auto installed = result(runtime.call("studio.plan.install", json::Object{{"plan", plan.at("plan")}}));
  ASSERT_TRUE(installed.is_object());
  const std::string id(installed.at("studio").at("id").as_string());
  EXPECT_EQ(json::to_string(installed.at("studio").at("source")),
            R"({"kind":"github","repository":"octo/notes","form":"release","tag":"v1.0.0","commit":")" + first +
                R"(","follows_latest":true,"private":true})");
  EXPECT_TRUE(staging_left(runtime).empty());

  const auto same = result(runtime.call("studio.github.check", json::Object{{"id", id}}));
  EXPECT_EQ(json::to_string(same), R"({"repository":"octo/notes","current":{"tag":"v1.0.0","commit":")" + first +
                                       R"(","version":"1.0.0"},"latest":{"tag":"v1.0.0","commit":")" + first +
                                       R"("},"update":false})");
  // The same package goes out under a new tag and commit. Its manifest still says 1.0.0, so the
  // update reported below follows from the release and not from the version inside the package.
  release("octo/notes", "v1.1.0", package, 8);
  tag("octo/notes", "v1.1.0", second);
  const auto newer = result(runtime.call("studio.github.check", json::Object{{"id", id}}));
  EXPECT_EQ(json::to_string(newer.at("latest")), R"({"tag":"v1.1.0","commit":")" + second + R"("})");
  EXPECT_EQ(newer.at("update"), true);
  // The releases gone: no latest revision, and no update.
  peer.route("/repos/octo/notes/releases/latest", GithubRoute::json(R"({"message":"Not Found"})", 404));
  const auto none = result(runtime.call("studio.github.check", json::Object{{"id", id}}));
  EXPECT_EQ(json::to_string(none.at("latest")) + " " + json::to_string(none.at("update")), "null false");

  // An install from a file has no repository to check.
  const fs::path other = scratch.path() / "other.qxstudio";
  // The manifest has another id than the Studio installed above, so this is a separate install
  // with its own source.
  ts::write_archive(other, ts::package_entries(ts::minimal_studio(
                               R"({"contract":1,"id":"com.example.other","name":{"en":"Other"},"version":"1.0.0",)"
                               R"("surfaces":{"main":{"entry":"index.html","modes":["panel"],"default":"panel"}}})")));
  const auto from_file = result(runtime.call("studio.package.install", json::Object{{"path", other.string()}}));
  ASSERT_TRUE(from_file.is_object());
  EXPECT_EQ(error_text(runtime.call("studio.github.check", json::Object{{"id", from_file.at("studio").at("id")}})),
            "RUNTIME_ERROR: studio_github_not_from_github");
}

TEST_F(StudioGithubE2E, ASourceIsBuiltPackedAndInstalledAndANativeOneRefused) {
  const std::string ledger =
      commit_repository(scratch.path() / "ledger",
                        {{"studio.json", std::string(kLedgerManifest)},
                         {"core/index.ts", std::string(kLedgerCore)},
                         {"migrations/0001_items.sql", "CREATE TABLE items(id INTEGER PRIMARY KEY, title TEXT);\n"},
                         {"ui/index.html", "<!doctype html><title>Ledger</title>\n"}},
                        "v2.0.0");
  repository("octo/ledger");
  tag("octo/ledger", "v2.0.0", ledger);
  zipball("octo/ledger", scratch.path() / "ledger", ledger);

  std::string broken(kLedgerCore);
  // "stores.main.all" is 15 characters long, so the call becomes `stores.main.alll<...>`. The text
  // is still valid syntax and only the type check can object to it.
  broken.replace(broken.find("stores.main.all"), 15, "stores.main.alll");
  const std::string typo = commit_repository(scratch.path() / "typo",
                                             {{"studio.json", std::string(kLedgerManifest)}, {"core/index.ts", broken},
                                              {"ui/index.html", "<!doctype html><title>Ledger</title>\n"}},
                                             "v2.0.1");
  repository("octo/typo");
  tag("octo/typo", "v2.0.1", typo);
  zipball("octo/typo", scratch.path() / "typo", typo);

  // The repository does contain an executable for one platform, yet the source form refuses a
  // native core all the same.
  const std::string native = commit_repository(
      scratch.path() / "native",
      {{"studio.json", std::string(kNativeManifest)}, {"index.html", "<!doctype html>\n"},
       {"core/linux-x86_64/studio-core", "#!/bin/sh\n"}},
      "v1");
  repository("octo/native");
  tag("octo/native", "v1", native);
  zipball("octo/native", scratch.path() / "native", native);
  // The minimal Studio has no core. It is resolved further down by the runtime that was given no
  // builder.
  const std::string plain = commit_repository(scratch.path() / "plain", ts::minimal_studio(), "v1");
  repository("octo/plain");
  tag("octo/plain", "v1", plain);
  zipball("octo/plain", scratch.path() / "plain", plain);
  // There is no `studio.json` in this one, which leads to `studio_github_no_studio`.
  const std::string empty = commit_repository(scratch.path() / "empty", {{"README.md", "nothing here\n"}}, "v1");
  repository("octo/empty");
  tag("octo/empty", "v1", empty);
  zipball("octo/empty", scratch.path() / "empty", empty);
  McpRuntime runtime(peer.environment(), builder_init());
  without_token(runtime);

  // A tag without a release: the source is built here and packed.
  const auto plan = result(
      runtime.call("studio.github.resolve", json::Object{{"repository", "octo/ledger"}, {"ref", "v2.0.0"}}, 120s));
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan.at("form"), "source");
  EXPECT_EQ(plan.at("tag"), "v2.0.0");
  // The plan must name the id git gave the commit, so the tag was really followed to its commit.
  EXPECT_EQ(plan.at("commit"), json::Value(ledger));
  const auto installed = result(runtime.call("studio.plan.install", json::Object{{"plan", plan.at("plan")}}));
  ASSERT_TRUE(installed.is_object());
  const std::string id(installed.at("studio").at("id").as_string());
  EXPECT_EQ(installed.at("studio").at("source").at("form"), "source");
  // A named `ref` pins the install; compare the release test, where leaving it out gives true.
  EXPECT_EQ(installed.at("studio").at("source").at("follows_latest"), false);
  EXPECT_TRUE(staging_left(runtime).empty());

  // The built core is what the worker runs.
  if (platform::Sandbox::available()) {
    // Order matters: the person is signed in, then the Studio is trusted, and then its core is
    // invoked.
    EXPECT_TRUE(result(runtime.call("account.session", json::Object{{"identity", "person@example.com"}})).is_object());
    EXPECT_TRUE(result(runtime.call("studio.trust.set", json::Object{{"id", id}, {"trusted", true}})).is_object());
    const auto listed = result(runtime.call(
        "studio.core.invoke", json::Object{{"id", id}, {"action", "items.list"}, {"arguments", json::Object{}}}));
    const std::string text = json::to_string(listed);
    // The core's answer may stand in the reply as JSON or as JSON inside a string, where the
    // quotes are escaped. Either form shows the empty list.
    EXPECT_TRUE(text.find(R"("items":[])") != std::string::npos || text.find(R"(\"items\":[])") != std::string::npos)
        << text;
  }

  // The builder's first problem names the file; a native core is never built from source. Neither
  // leaves a plan's folder behind.
  const std::string failed = error_text(
      runtime.call("studio.github.resolve", json::Object{{"repository", "octo/typo"}, {"ref", "v2.0.1"}}, 120s));
  // `rfind` with position 0 tests for a prefix. The rest of the message is the type checker's own
  // wording and is left open.
  EXPECT_EQ(failed.rfind("RUNTIME_ERROR: studio_github_build_failed: core/index.ts: Property 'alll'", 0), 0u) << failed;
  EXPECT_EQ(
      error_text(runtime.call("studio.github.resolve", json::Object{{"repository", "octo/native"}, {"ref", "v1"}})),
      "RUNTIME_ERROR: studio_github_source_native");
  EXPECT_EQ(
      error_text(runtime.call("studio.github.resolve", json::Object{{"repository", "octo/empty"}, {"ref", "v1"}})),
      "RUNTIME_ERROR: studio_github_no_studio");
  // The ledger's plan was installed above, so anything found here would come from one of the three
  // refused resolves.
  EXPECT_TRUE(staging_left(runtime).empty());

  // A worker core to build and no builder given at `runtime.init`.
  McpRuntime unbuilt(peer.environment());
  without_token(unbuilt);
  // This is the same repository and tag that was built above, so the missing builder is the only
  // difference.
  EXPECT_EQ(
      error_text(unbuilt.call("studio.github.resolve", json::Object{{"repository", "octo/ledger"}, {"ref", "v2.0.0"}})),
      "RUNTIME_ERROR: studio_builder_unavailable");
  EXPECT_TRUE(staging_left(unbuilt).empty());
  // A Studio without a core needs no builder.
  const auto coreless =
      unbuilt.call("studio.github.resolve", json::Object{{"repository", "octo/plain"}, {"ref", "v1"}});
  // No build is needed, so the plan is made even here, and its form is still "source".
  ASSERT_TRUE(coreless.as_object().contains("result")) << json::to_string(coreless);
  EXPECT_EQ(coreless.at("result").at("form"), "source");
}

// What the builder answers decides the resolve, over the wire: its texts, the output cap, the time
// limit (shortened by the test build), and no process of its own left behind.
TEST_F(StudioGithubE2E, TheBuildersAnswersOverTheWire) {
  const fs::path builder = scratch.path() / "builder.sh";
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before the program runs it.
  std::ofstream(builder) << kFakeBuilder;
  const fs::path grandchild = scratch.path() / "grandchild";
  struct Case {
    std::string mode;
    std::string expected;  // the error, or "plan"
  };
  // The answer must be the only thing on stdout: "log" fails although it exits with 0, while the
  // same line on stderr does no harm. "status1" shows that a well-formed answer outweighs the exit
  // status and that an extra member is ignored. "holding" exits at once, but its child keeps
  // stdout open until the limit; "detached" redirects its child, so the answer is complete. In
  // "shapeless" `ok` is text, not a boolean. "environment" prints a variable and its stdin, so "1:
  // " means the variable was 1 and stdin was empty.
  const std::vector<Case> cases = {
      {"log", "RUNTIME_ERROR: studio_builder_failed (exit exit status: 0)"},
      {"stderr", "plan"},
      {"status1", "plan"},
      {"chatty", "RUNTIME_ERROR: studio_build_timeout"},
      {"holding", "RUNTIME_ERROR: studio_build_timeout"},
      {"detached", "plan"},
      {"shapeless", "RUNTIME_ERROR: studio_builder_failed"},
      {"quiet", "RUNTIME_ERROR: studio_github_build_failed: : "},
      {"environment", "RUNTIME_ERROR: studio_github_build_failed: 1: "},
  };
  for (const auto& c : cases) {
    const std::string name = "octo/" + c.mode;
    const fs::path repo = scratch.path() / c.mode;
    // The repositories differ in `mode.txt`, which the script reads from the source folder it gets
    // as its first argument.
    const std::string sha = commit_repository(repo,
                                              {{"studio.json", std::string(kLedgerManifest)},
                                               {"mode.txt", c.mode},
                                               {"core/index.ts", std::string(kLedgerCore)},
                                               {"prebuilt.js", std::string(kPrebuiltCore)},
                                               {"ui/index.html", "<!doctype html>\n"}},
                                              "v1");
    repository(name);
    tag(name, "v1", sha);
    zipball(name, repo, sha);
  }
  auto environment = peer.environment();
  // Shortens the build limit to 1.5 seconds, so the two modes that run into it do not hold up the
  // test.
  environment.push_back("KOVRA_TEST_STUDIO_BUILD_MS=1500");
  environment.push_back("KOVRA_TEST_GRANDCHILD=" + grandchild.string());
  // Set to 0 on purpose: the "environment" case expects 1, which proves that the program sets the
  // value for its builder instead of passing on its own.
  environment.push_back("ELECTRON_RUN_AS_NODE=0");
  // `/bin/sh` takes the place of node, so the builder script is run as a shell script with the
  // source folder as its argument.
  McpRuntime runtime(environment, json::Object{{"node", "/bin/sh"}, {"studio_builder", builder.string()}});
  without_token(runtime);
  for (const auto& c : cases) {
    // Removes the previous case's note, so a file found afterwards was written by this case.
    fs::remove(grandchild);
    const auto reply =
        runtime.call("studio.github.resolve", json::Object{{"repository", "octo/" + c.mode}, {"ref", "v1"}});
    const bool planned = reply.is_object() && reply.as_object().contains("result");
    EXPECT_EQ(planned ? "plan" : error_text(reply), c.expected) << c.mode;
    // A plan keeps one folder in staging until it is installed; a failed resolve must leave none.
    // The count is right only because the plan of the previous case was installed at the end of
    // its turn.
    EXPECT_TRUE(staging_left(runtime).size() == (planned ? 1u : 0u)) << c.mode;
    if (fs::exists(grandchild)) {
      // The child would sleep for 300 seconds on its own, so if it is gone within about two
      // seconds, the program ended it. This holds for "detached" too, where the build succeeded.
      EXPECT_TRUE(ended_soon(static_cast<pid_t>(std::stol(ts::read_bytes(grandchild))))) << c.mode;
    } else {
      // Makes sure that the two modes which start a child really noted its id; otherwise the check
      // above would be skipped unnoticed.
      EXPECT_TRUE(c.mode != "holding" && c.mode != "detached") << c.mode;
    }
    // Installing uses up the plan and clears staging for the next case.
    if (planned) runtime.call("studio.plan.install", json::Object{{"plan", reply.at("result").at("plan")}});
  }
}

}  // namespace
}  // namespace kovra::e2e
