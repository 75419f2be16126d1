// The scan of a fetched commit against a real git server on loopback: candidates and diagnostics,
// nested and root skills, and the refusals of the whole scan.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "kovra/agent_skills/git_import.hpp"
#include "kovra/base/async/runtime.hpp"
#include "support/git_peer.hpp"

namespace kovra::agent_skills::git {
namespace {

using kovra::testing::FixtureFile;
using kovra::testing::FixtureFiles;

// The name in the front matter is compared with the skill's directory, so callers pass the
// directory name unless a mismatch is wanted.
std::string skill_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: Does things.\n---\nDo the thing.\n";
}

// The tests share one git server for the suite, while each gets its own runtime. SetUp asserts
// that the server is ready, so a server that did not start fails the test before its body runs.
class GitScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new kovra::testing::GitPeer(); }
  static void TearDownTestSuite() { delete peer_; }
  void SetUp() override { ASSERT_TRUE(peer_->ready()); }

  Result<GitResult> scan(const std::string& url, std::optional<std::string> reference = std::nullopt) {
    kovra::git::GitContext context{runtime_.clock(), runtime_.blocking_executor()};
    const std::string home = peer_->home().string();
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The git environment is limited to HOME and PATH, with HOME pointing at the peer's directory,
    // so the developer's own settings are not picked up from there. Both strings are captured by
    // value and remain valid as long as the function is held.
    context.environment = [home, path](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      if (std::string_view(name) == "PATH") return path;
      return std::nullopt;
    };
    // The process id keeps test processes running at the same time out of each other's staging
    // directories.
    const auto staging = std::filesystem::temp_directory_path() / ("kovra-scan-" + std::to_string(::getpid()));
    auto result = runtime_.block_on(
        inspect(context, url, std::move(reference), std::nullopt, staging, inspection_limits(), {}));
    // Checked after refused scans as well as successful ones: inspect must leave no fetched files
    // behind. The removal afterwards gives the next scan in this process a fresh start even if the
    // check failed.
    EXPECT_TRUE(!std::filesystem::exists(staging) || std::filesystem::is_empty(staging));
    std::filesystem::remove_all(staging);
    return result;
  }
  std::string scan_error(const FixtureFiles& files) {
    peer_->publish("refused", files);
    auto result = scan(peer_->url("refused"));
    return result ? std::string("ok") : result.error().message;
  }

  static kovra::testing::GitPeer* peer_;
  async::Runtime runtime_;
};
kovra::testing::GitPeer* GitScan::peer_ = nullptr;

TEST_F(GitScan, CandidatesAndDiagnosticsInSkillPathOrder) {
  // Builds YAML with 70 nested mappings under metadata, each level indented two spaces further.
  // Such a package must end up as a diagnostic and must not stop the scan of the others.
  std::string deep = "---\nname: deep\ndescription: Deep.\nmetadata:\n";
  std::string indent = "  ";
  for (int level = 0; level < 70; ++level) {
    deep += indent + "k:\n";
    indent += "  ";
  }
  deep += indent + "v\n---\nBody.\n";
  const auto commit = peer_->publish(
      "skills", {{"skills/a/SKILL.md", {skill_md("a")}},
                 {"skills/a/b/SKILL.md", {skill_md("b")}},
                 {"skills/a/b/tool.sh", {"#!/bin/sh\n", FixtureFile::Kind::executable}},
                 {"skills/Foo/SKILL.md", {skill_md("foo")}},
                 {"skills/deep/SKILL.md", {deep}},
                 {"skills/\xef\xbd\x86\xef\xbd\x95\xef\xbd\x8c\xef\xbd\x8c/SKILL.md", {skill_md("full")}},
                 {"docs/.gitmodules", {"not a submodule file at the root"}},
                 {"README.md", {"top"}}});
  auto result = scan(peer_->url("skills"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->commit, commit);
  EXPECT_EQ(result->reference, "HEAD");
  // Foo is rejected because its skill is named foo, yet the directory spelled in non-ASCII bytes
  // is accepted for the name full, so the comparison is not simply byte for byte.
  ASSERT_EQ(result->candidates.size(), 3u);
  EXPECT_EQ(result->candidates[0].path, "skills/a");
  EXPECT_EQ(result->candidates[0].revision.files.size(), 3u);  // b's files ride along
  EXPECT_EQ(result->candidates[1].path, "skills/a/b");
  EXPECT_EQ(result->candidates[2].path, "skills/\xef\xbd\x86\xef\xbd\x95\xef\xbd\x8c\xef\xbd\x8c");
  const auto& descriptor = result->candidates[0].revision.descriptor;
  EXPECT_EQ(descriptor.source, source_of(peer_->url("skills")));
  EXPECT_EQ(descriptor.id, descriptor.source + ":skills/a");
  EXPECT_EQ(descriptor.revision, commit);
  ASSERT_EQ(result->diagnostics.size(), 2u);
  // Paths sort by byte value, which puts the capital F of Foo before the d of deep.
  EXPECT_EQ(result->diagnostics[0].path, "skills/Foo");
  EXPECT_EQ(result->diagnostics[1].path, "skills/deep");
  EXPECT_EQ(result->diagnostics[1].code, kInvalidPackage);
  // A trailing slash alone makes another source, and with it other skill ids, since the id begins
  // with the source.
  EXPECT_NE(source_of(peer_->url("skills")), source_of(peer_->url("skills") + "/"));

  auto read_back = GitResult::from_json(result->to_json());
  ASSERT_TRUE(read_back) << read_back.error().message;
  EXPECT_EQ(read_back->candidates[1].revision, result->candidates[1].revision);
}

TEST_F(GitScan, RefusalsOfTheWholeScan) {
  EXPECT_EQ(scan("http://127.0.0.1/x.git").error().message, kUrlInvalid);
  EXPECT_EQ(scan("file:///tmp/x.git").error().message, kUrlInvalid);
  // A reference starting with a dash could be taken by git for an option, and a space is not
  // allowed in a ref name. An empty reference is refused too; it is not treated like an absent
  // one, which means HEAD.
  EXPECT_EQ(scan("https://127.0.0.1/x.git", "-upload-pack=touch").error().message, kRefInvalid);
  EXPECT_EQ(scan("https://127.0.0.1/x.git", "a b").error().message, kRefInvalid);
  EXPECT_EQ(scan("https://127.0.0.1/x.git", "").error().message, kRefInvalid);

  FixtureFiles many;
  for (int i = 0; i < 101; ++i) many["s" + std::to_string(i) + "/SKILL.md"] = {skill_md("s" + std::to_string(i))};
  // A skill at the root takes the whole repository as its package, so these 200 extra files count
  // towards it: 201 files in one package are too many.
  FixtureFiles root_wide{{"SKILL.md", {skill_md("root")}}};
  for (int i = 0; i < 200; ++i) root_wide["f" + std::to_string(i)] = {"x"};
  const std::string lfs = "version https://git-lfs.github.com/spec/v1\noid sha256:00\nsize 1\n";
  // Each of these faults ends the whole scan instead of becoming a diagnostic. A link is refused
  // even outside the skill directories and even if its target is in the repository. A .gitmodules
  // at the root is refused, unlike the one under docs in the test above. The huge file is one byte
  // over 10 MiB (10 * 1024 * 1024 + 1).
  const struct {
    FixtureFiles files;
    std::string_view error;
  } cases[] = {
      {{{"README.md", {"no skill"}}}, kNoSkillsOrTooMany},
      {many, kNoSkillsOrTooMany},
      {root_wide, "skill_package_too_large"},
      {{{"s/SKILL.md", {skill_md("s")}}, {"elsewhere/link", {"../s/SKILL.md", FixtureFile::Kind::link}}},
       kLinkUnsupported},
      {{{"s/SKILL.md", {skill_md("s")}}, {"s/escape", {"../../../etc/passwd", FixtureFile::Kind::link}}},
       kLinkUnsupported},
      {{{"s/SKILL.md", {skill_md("s")}}, {".gitmodules", {"[submodule \"x\"]\n\tpath = x\n\turl = file:///etc\n"}}},
       kSubmodulesUnsupported},
      {{{"s/SKILL.md", {skill_md("s")}}, {"s/big.bin", {lfs}}}, kLfsUnsupported},
      {{{"s/SKILL.md", {skill_md("s")}}, {"s/huge.bin", {std::string(10485761, 'x')}}}, "git_output_limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_error(c.files), c.error);
  // The first line of the LFS pointer has 42 characters; cut to 41 it loses the final 1 of v1 and
  // is accepted as an ordinary file.
  EXPECT_EQ(scan_error({{"s/SKILL.md", {skill_md("s")}}, {"s/short", {lfs.substr(0, 41)}}}), "ok");
}

}  // namespace
}  // namespace kovra::agent_skills::git
