// Repository reads against the loopback GitHub with fixture repositories made by the real git
// (so commit ids are real), and the archive rules of extraction.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>

#include "github_world.hpp"
#include "kovra/github/failures.hpp"
#include "kovra/github/repository.hpp"

namespace kovra::github::testing {
namespace {

using kovra::testing::GithubPeer;
using kovra::testing::GithubRoute;

// The fixed identity lets `git commit` work on machines where none is configured, and shutting out
// the system and home configuration keeps personal settings from changing the fixtures. Arguments
// are appended directly, hence the space at the end.
constexpr const char* kGit = "GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t GIT_COMMITTER_NAME=t "
                             "GIT_COMMITTER_EMAIL=t@t HOME=/nonexistent git ";

std::string git_out(const std::filesystem::path& repo, const std::string& args) {
  // Next to the repository and not in it, so the file does not become part of the work tree. Each
  // call overwrites it.
  const auto out = repo.parent_path() / "git.out";
  // The exit status is not looked at, so callers must check the text, as the test below does by
  // asking for 40 characters.
  run(std::string(kGit) + "-C " + quoted(repo) + " " + args + " > " + quoted(out));
  auto text = read_file(out);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A repository with a studio, a workflow folder, a hidden file and, when asked, a link.
std::filesystem::path make_repository(const std::filesystem::path& at, bool with_link = false) {
  write_file(at / "studio.json", R"({"name":"tool"})");
  write_file(at / "src" / "a.txt", "alpha");
  write_file(at / ".github" / "workflows" / "ci.yml", "on: push");
  write_file(at / ".hidden", "h");
  // The target is relative and part of the repository, so the archive carries a link that stays
  // inside its own tree.
  if (with_link) std::filesystem::create_symlink("studio.json", at / "link.json");
  run(std::string(kGit) + "init -q -b main " + quoted(at));
  run(std::string(kGit) + "-C " + quoted(at) + " add -A");
  run(std::string(kGit) + "-C " + quoted(at) + " commit -q -m one");
  // Both tags name the same commit, so the release and the plain tag resolve to one id.
  run(std::string(kGit) + "-C " + quoted(at) + " tag v1.0.0");
  run(std::string(kGit) + "-C " + quoted(at) + " tag v2.0.0");
  return at;
}

std::filesystem::path zipball(const std::filesystem::path& repo, const std::string& tag, const std::string& sha,
                              const std::filesystem::path& out) {
  // Imitates the single top folder of GitHub's archives, here with the first seven characters of
  // the commit id in its name, which extraction has to strip.
  run(std::string(kGit) + "-C " + quoted(repo) + " archive --format=zip --prefix=octo-tool-" + sha.substr(0, 7) + "/ " +
      tag + " -o " + quoted(out));
  return out;
}

// An archive written with libzip: names and contents as given.
std::filesystem::path odd_archive(const std::filesystem::path& out,
                                  const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  zip_t* archive = zip_open(out.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const auto& [name, bytes] : entries) {
    // libzip frees the copy once the archive is written.
    void* copy = std::malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    // The last argument hands the copy over to libzip, so it has to come from malloc and must not
    // be freed here.
    zip_source_t* source = zip_source_buffer(archive, copy, bytes.size(), 1);
    // The flag keeps libzip from converting the name, so `..` parts and bytes such as 0xFF reach
    // the reader.
    zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
  }
  zip_close(archive);
  return out;
}

// Rewrites every declared uncompressed size of a stored-entry archive to `size`.
void understate(const std::filesystem::path& path, std::uint32_t size) {
  std::string bytes = read_file(path);
  // Writes four bytes, lowest first, as zip stores its numbers: 10 becomes 0A 00 00 00.
  auto put32 = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  // A zip holds the uncompressed size twice, 22 bytes into each local header and 24 bytes into
  // each central directory entry, and both are changed so that they agree. The scan knows nothing
  // of entry borders, so the contents must not contain these signatures.
  for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
    if (bytes.compare(at, 4, "PK\x03\x04") == 0) put32(at + 22);
    if (bytes.compare(at, 4, "PK\x01\x02") == 0) put32(at + 24);
  }
  write_file(path, bytes);
}

std::vector<std::string> files_under(const std::filesystem::path& root) {
  std::vector<std::string> out;
  // A missing folder counts as empty; the iterator would throw on it.
  if (!std::filesystem::exists(root)) return out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    // This follows links, so an unpacked link to an existing file would be listed too.
    if (entry.is_regular_file()) out.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  // The order of a directory walk is unspecified; sorting lets the tests compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

std::string code_of(const Result<repo::Resolved>& got) { return got ? "ok" : got.error().message; }

TEST(RepositoryNames, ReadRepositoryTextsAndReferences) {
  // Surrounding blanks, a final slash and a .git ending are dropped, and the short form and the
  // URL lead to the same name.
  for (const auto& text : {"octo/tool", "  octo/tool/ ", "octo/tool.git", "https://github.com/octo/tool",
                           "https://github.com/octo/tool/", "https://github.com/octo/tool.git"}) {
    auto got = repo::parse_repository(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->owner + "|" + got->repo, "octo|tool") << text;
  }
  // A deeper path is refused rather than cut back to its repository, and so are names that would
  // act as `.` or `..` in a request path.
  for (const auto& text : {"https://github.com/octo/tool/tree/main", "-octo/tool", "octo/.", "octo/..", "octo",
                           "octo/", "ooooooooooooooooooooooooooooooooooooooooo/tool"}) {
    EXPECT_EQ(repo::parse_repository(text).error().message, "github_repository_invalid") << text;
  }
  // Missing and blank text both mean that no reference was asked for, shown as `none`. The length
  // limit is inclusive: 128 characters pass and 129 do not.
  struct Case {
    std::optional<std::string> text;
    std::string result;
  } cases[] = {
      {std::nullopt, "none"}, {"   ", "none"}, {" v1.2+build/x_y-z ", "v1.2+build/x_y-z"},
      {std::string(129, 'a'), "github_reference_invalid"}, {std::string(128, 'a'), std::string(128, 'a')},
      {"a..b", "github_reference_invalid"}, {"/v1", "github_reference_invalid"}, {"v1/", "github_reference_invalid"},
      {"v 1", "github_reference_invalid"},
  };
  for (const auto& c : cases) {
    auto got = repo::check_reference(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(got ? (*got ? **got : "none") : got.error().message, c.result);
  }
  // Tags from the server: bytes outside the reference characters are encoded, odd segments refused.
  EXPECT_EQ(*repo::encode_tag("v1.2+build/x_y-z~"), "v1.2+build/x_y-z~");
  // Slashes stay, since a tag may have several parts, while other text is encoded byte by byte: C3
  // A9 becomes %C3%A9. A raw `?` or `#` would end the path, and a raw `%` would be read as the
  // start of an escape.
  EXPECT_EQ(*repo::encode_tag("v1 beta/\xc3\xa9?#%"), "v1%20beta/%C3%A9%3F%23%25");
  // Encoding leaves dots as they are, so `.` and `..` segments would change which path is
  // requested. They are refused, as are empty segments.
  for (const auto& tag : {"", "../x", "a/./b", "a//b", "a/", ".."}) {
    EXPECT_EQ(repo::encode_tag(tag).error().message, "github_reference_invalid") << tag;
  }
}

TEST(RepositoryReads, ResolveReleasesTagsAndTheirFailures) {
  async::Runtime runtime;
  GithubPeer peer;
  ASSERT_TRUE(peer.ready());
  Folder folder;
  const auto repo = make_repository(folder.path() / "tool");
  const std::string sha = git_out(repo, "rev-parse HEAD");
  // Stops here if git could not build the fixture, before a bad id gets into the routes.
  ASSERT_EQ(sha.size(), 40u);
  const auto asset = folder.path() / "tool.qxstudio";
  write_file(asset, std::string(5000, 'q'));
  const auto archive = zipball(repo, "v2.0.0", sha, folder.path() / "tool.zip");

  const std::string commit = R"({"sha":")" + sha + R"("})";
  peer.route("/repos/octo/tool", GithubRoute::json(R"({"private":false})"));
  // Of the two assets one ends in the package suffix; the other has to be passed over without
  // making the choice ambiguous.
  peer.route("/repos/octo/tool/releases/latest",
             GithubRoute::json(R"({"tag_name":"v1.0.0","assets":[{"id":7,"name":"tool.qxstudio","size":5000},)"
                               R"({"id":8,"name":"notes.txt","size":3}]})"));
  // Each tag gets two answers: one that it exists, and one for the commit it stands for.
  for (const auto& tag : {"v1.0.0", "v2.0.0"}) {
    peer.route(std::string("/repos/octo/tool/git/ref/tags/") + tag, GithubRoute::json(R"({"ref":"x"})"));
    peer.route(std::string("/repos/octo/tool/commits/") + tag, GithubRoute::json(commit));
  }
  peer.route("/repos/octo/tool/commits/" + sha, GithubRoute::json(commit));
  // This route would give `main` a commit. There is none for a tag of that name, so the refusal of
  // the branch below shows that the tag itself is looked up first.
  peer.route("/repos/octo/tool/commits/main", GithubRoute::json(commit));
  // The target carries a query, which must be sent along with the path for the route below to
  // match.
  peer.route("/repos/octo/tool/releases/assets/7",
             GithubRoute::moved("https://objects.githubusercontent.com/a/7?sig=1"));
  GithubRoute asset_body;
  asset_body.file = asset;
  peer.route("/a/7?sig=1", asset_body, "objects.githubusercontent.com");
  // Source archives come from codeload.github.com, one more host that redirects may lead to.
  peer.route("/repos/octo/tool/zipball/" + sha, GithubRoute::moved("https://codeload.github.com/octo/tool/zip/" + sha));
  GithubRoute archive_body;
  archive_body.file = archive;
  peer.route("/octo/tool/zip/" + sha, archive_body, "codeload.github.com");

  peer.route("/repos/octo/two", GithubRoute::json("{}"));
  peer.route("/repos/octo/two/releases/latest",
             GithubRoute::json(
                 R"({"tag_name":"v1.0.0","assets":[{"id":1,"name":"a.qxstudio"},{"id":2,"name":"b.qxstudio"}]})"));
  peer.route("/repos/octo/two/git/ref/tags/v1.0.0", GithubRoute::json("{}"));
  peer.route("/repos/octo/two/commits/v1.0.0", GithubRoute::json(commit));
  peer.route("/repos/octo/caps", GithubRoute::json("{}"));
  peer.route("/repos/octo/caps/releases/latest",
             GithubRoute::json(R"({"tag_name":"v1.0.0","assets":[{"id":1,"name":"a.QXSTUDIO"}]})"));
  peer.route("/repos/octo/caps/git/ref/tags/v1.0.0", GithubRoute::json("{}"));
  peer.route("/repos/octo/caps/commits/v1.0.0", GithubRoute::json(commit));
  // The repository answers but has no latest release. That must be told apart from octo/secret,
  // for which not even the repository has a route.
  peer.route("/repos/octo/bare", GithubRoute::json("{}"));
  peer.route("/repos/octo/odd", GithubRoute::json("{}"));
  peer.route("/repos/octo/odd/releases/latest", GithubRoute::json(R"({"tag_name":"../up","assets":[]})"));
  peer.route("/repos/octo/spaced", GithubRoute::json("{}"));
  peer.route("/repos/octo/spaced/releases/latest", GithubRoute::json(R"({"tag_name":"v1 beta","assets":[]})"));
  peer.route("/repos/octo/evil", GithubRoute::json("{}"));
  peer.route("/repos/octo/evil/releases/assets/9", GithubRoute::moved("https://evil.test/9"));

  auto state = state_for(runtime, peer);
  auto client = *state->client();
  const auto token = std::make_shared<const crypto::SecretBuffer>("ghp_" + std::string(36, 't'));
  auto resolve = [&](std::string owner_repo, std::optional<std::string> reference, client::Token used) {
    auto name = *repo::parse_repository(owner_repo);
    return runtime.block_on(repo::resolve(client, used, name, reference, ".qxstudio", 536870912));
  };

  // The latest release: its one package asset, downloaded past a redirect without the token.
  auto latest = resolve("octo/tool", std::nullopt, token);
  ASSERT_TRUE(latest) << latest.error().message;
  EXPECT_EQ(latest->commit, sha);
  EXPECT_EQ(latest->tag, "v1.0.0");
  ASSERT_TRUE(latest->asset);
  // The URL is built from the asset's id 7, since the release JSON here contains no link.
  EXPECT_EQ(latest->asset->url, "https://api.github.com/repos/octo/tool/releases/assets/7");
  EXPECT_EQ(latest->asset->size, 5000u);
  EXPECT_FALSE(latest->is_private);
  auto fetched = runtime.block_on(client::download(client, latest->asset->url, token, folder.path() / "got.qxstudio",
                                                   536870912, std::string(client::kAssetAccept),
                                                   runtime.blocking_executor()));
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_EQ(read_file(folder.path() / "got.qxstudio"), read_file(asset));
  // The log covers resolving and downloading, including the hop to the storage host, where the
  // token must be missing.
  for (const auto& request : peer.requests()) {
    EXPECT_EQ(request.authorization, request.host == "api.github.com") << request.host << request.path;
  }

  // A tag without a release: no asset; the source archive, unpacked without its top folder,
  // its workflows and its hidden files.
  auto tagged = resolve("octo/tool", "v2.0.0", token);
  ASSERT_TRUE(tagged) << tagged.error().message;
  EXPECT_EQ(tagged->tag, "v2.0.0");
  EXPECT_FALSE(tagged->asset);
  // Asks for the commit id and not the tag, so the archive matches what was resolved even if the
  // tag moves in between.
  EXPECT_EQ(repo::zipball_path(*client, *tagged), "https://api.github.com/repos/octo/tool/zipball/" + sha);
  const auto staging = folder.path() / "staging";
  // Kept beside the tree, so the archive does not appear among the unpacked files.
  const auto downloaded = staging / "source.zip";
  std::filesystem::create_directories(staging);
  ASSERT_TRUE(runtime.block_on(client::download(client, repo::zipball_path(*client, *tagged), token, downloaded,
                                                67108864, std::string(client::kJsonAccept),
                                                runtime.blocking_executor())));
  ASSERT_TRUE(repo::extract_zipball(downloaded, staging / "tree", 2000, 67108864));
  // Of the repository's four files two remain: ci.yml and .hidden are dropped, and `src` stands at
  // the top because the prefix folder is gone.
  EXPECT_EQ(files_under(staging / "tree"), (std::vector<std::string>{"src/a.txt", "studio.json"}));

  // A commit id skips releases and tags.
  auto pinned = resolve("octo/tool", sha, nullptr);
  ASSERT_TRUE(pinned);
  EXPECT_FALSE(pinned->tag);
  EXPECT_FALSE(pinned->asset);

  // octo/secret appears twice because the token decides how the same failure is told: as missing
  // access with one, as an unknown repository without. For octo/spaced the tag is well formed once
  // encoded but has no route, so it ends as not found and not as invalid.
  struct Case {
    std::string name;
    std::string repository;
    std::optional<std::string> reference;
    bool with_token;
    std::string result;
  } cases[] = {
      {"two package assets", "octo/two", std::nullopt, true, "github_assets_ambiguous"},
      {"the suffix is case-sensitive", "octo/caps", std::nullopt, true, "ok"},
      {"no release at all", "octo/bare", std::nullopt, true, "github_no_release"},
      {"a private repository with a token", "octo/secret", std::nullopt, true, "github_no_access"},
      {"a private repository without one", "octo/secret", std::nullopt, false, "github_repository_not_found"},
      {"a branch never resolves", "octo/tool", "main", true, "github_reference_not_found"},
      {"a server tag that climbs", "octo/odd", std::nullopt, true, "github_reference_invalid"},
      {"a server tag with a space", "octo/spaced", std::nullopt, true, "github_reference_not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(resolve(c.repository, c.reference, c.with_token ? token : nullptr)), c.result) << c.name;
  }
  // Shows that the tag went out in its encoded form and that its lookup was made once.
  EXPECT_EQ(peer.count("/repos/octo/spaced/git/ref/tags/v1%20beta"), 1u);

  // An asset redirected off GitHub's hosts: refused, and nothing reaches that host.
  auto evil = runtime.block_on(client::download(client, "https://api.github.com/repos/octo/evil/releases/assets/9",
                                                token, folder.path() / "evil", 1024, std::string(client::kAssetAccept),
                                                runtime.blocking_executor()));
  EXPECT_EQ(evil ? "ok" : evil.error().message, "github_unreachable");
  for (const auto& request : peer.requests()) EXPECT_NE(request.host, "evil.test");
}

TEST(RepositoryArchives, RefuseWhatCouldEscapeOrOverflow) {
  Folder folder;
  const auto linked = make_repository(folder.path() / "linked", true);
  const auto linked_zip = zipball(linked, "v1.0.0", git_out(linked, "rev-parse HEAD"), folder.path() / "linked.zip");
  std::vector<std::pair<std::string, std::string>> many;
  // One more than the 2000 entries that the extraction below allows.
  for (int i = 0; i < 2001; ++i) many.emplace_back("top/f" + std::to_string(i), "x");
  const auto stored = folder.path() / "stored.zip";
  // Together 400000 bytes, over the 250000 allowed below, yet each declares 10 after the rewrite.
  // A check of the declared sizes alone would see 20 and let the archive through.
  odd_archive(stored, {{"top/big.bin", std::string(200000, 'b')}, {"top/more.bin", std::string(200000, 'c')}});
  understate(stored, 10);

  // A refusal does not undo what was written: with two top folders x.txt is already there when
  // `b/` turns up, so callers have to discard the tree on failure. Too many entries are noticed
  // before the first file is written. Climbing entries are left out without failing the archive.
  struct Case {
    std::string name;
    std::filesystem::path archive;
    std::string result;
    // The files found in the tree afterwards, also after a refusal. The link and the understated
    // sizes have looser checks of their own below and do not use this list.
    std::vector<std::string> written;
  } cases[] = {
      {"a symbolic link", linked_zip, "github_archive_invalid", {".hidden-never"}},
      {"two top folders", odd_archive(folder.path() / "two.zip", {{"a/x.txt", "x"}, {"b/y.txt", "y"}}),
       "github_archive_invalid", {"x.txt"}},
      {"2001 entries", odd_archive(folder.path() / "many.zip", many), "github_too_large", {}},
      {"climbing entries are skipped", odd_archive(folder.path() / "up.zip", {{"top/../evil.txt", "e"},
                                                                             {"top/a/../../evil.txt", "e"},
                                                                             {"top/ok.txt", "o"}}),
       "ok", {"ok.txt"}},
      {"a name that is not UTF-8", odd_archive(folder.path() / "bytes.zip", {{"top/\xff.txt", "x"}}),
       "github_archive_invalid", {}},
      {"sizes that understate the bytes", stored, "github_too_large", {}},
      {"not an archive", [&] {
         write_file(folder.path() / "plain.zip", "not a zip");
         return folder.path() / "plain.zip";
       }(),
       "github_archive_invalid", {}},
  };
  for (const auto& c : cases) {
    const auto staging = folder.path() / ("staging-" + std::to_string(&c - cases));
    const auto tree = staging / "tree";
    // Here the tree exists beforehand, while the release test leaves its creation to the
    // extraction; both have to work.
    std::filesystem::create_directories(tree);
    auto got = repo::extract_zipball(c.archive, tree, 2000, 250000);
    EXPECT_EQ(got ? "ok" : got.error().message, c.result) << c.name;
    // Nothing lands outside the destination, whatever the archive says.
    std::vector<std::string> outside;
    // The tree must stay the one thing in staging. With the top folder stripped, `top/../evil.txt`
    // becomes `../evil.txt`, which would land right here.
    for (const auto& entry : std::filesystem::directory_iterator(staging)) {
      if (entry.path() != tree) outside.push_back(entry.path().string());
    }
    EXPECT_TRUE(outside.empty()) << c.name;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / "evil.txt")) << c.name;
    if (c.name == "a symbolic link") {
      // How many files were written before the link was met is left open; what counts is that the
      // link is missing.
      for (const auto& file : files_under(tree)) EXPECT_NE(file, "link.json");
    } else if (c.name == "sizes that understate the bytes") {
      // How far the extraction gets before the byte count stops it is left open, so the number of
      // files is merely bounded by the two in the archive.
      EXPECT_LE(files_under(tree).size(), 2u);
    } else {
      EXPECT_EQ(files_under(tree), c.written) << c.name;
    }
  }
}

}  // namespace
}  // namespace kovra::github::testing
