// The pure rules of the git library: repository URLs, tree listings, HTTP authorization and the
// directory measure.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <limits>

#include "kovra/git/http_auth.hpp"
#include "kovra/git/size_watch.hpp"
#include "kovra/git/tree_entries.hpp"
#include "kovra/git/url_rules.hpp"

namespace kovra::git {
namespace {

// Checks four sets of rules by calling them directly, without a server or a git process: which
// repository URLs are accepted, how a tree listing is parsed, which authorization prefixes and
// headers are valid, and how a directory is measured. The first three work on strings in memory,
// mostly as tables of good and bad input. The two size tests build a folder under the system's
// temporary directory and remove it at the end, and the second changes it from another thread
// while it is being measured.
TEST(GitUrl, AcceptsTheThreeFormsAndRefusesEverythingElse) {
  const struct {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://example.com/owner/repo.git", true},
      {"https://example.com:8443/repo", true},
      {"ssh://example.com/repo", true},
      {"ssh://git@example.com:22/repo", true},
      {"git@example.com:owner/repo.git", true},
      {"my_user@example.com:repo", true},
      {"https://example.com", false},
      {"https://example.com/", false},
      {"https:///repo", false},
      {"https://user:pw@example.com/repo", false},
      {"https://example.com/repo?x=1", false},
      {"https://example.com/repo#main", false},
      {"https://example.com/re po", false},
      {"https://example.com/re\xc2\xa0po", false},
      {"HTTPS://example.com/repo", false},
      {"http://example.com/repo", false},
      {"git://example.com/repo", false},
      {"file:///tmp/repo", false},
      {"ext::sh -c touch% /tmp/pwned", false},
      {"/tmp/repo", false},
      {"../repo", false},
      {"ssh://us:er@example.com/repo", false},
      {"ssh://-oProxyCommand=x/repo", false},
      {"ssh://git@-host/repo", false},
      {"git@-host:repo", false},
      {"-user@host:repo", false},
      {"git@host:-repo", false},
      {"host:repo", false},
      {"git@my_host:repo", false},
  };
  // A leading dash is refused in user, host and path, because a command line would read such a
  // part as an option. An underscore is allowed in the user but not in the host, the scheme must
  // be in small letters, and the form without a scheme needs a user, so "host:repo" fails.
  for (const auto& c : cases) EXPECT_EQ(valid_url(c.url), c.accepted) << c.url;
}

// One record as `git ls-tree -z` prints it: header, tab, path, NUL. The NUL is added as a
// one-character string because appending the literal "\0" would add nothing.
std::string record(std::string_view header, std::string_view path) {
  return std::string(header) + "\t" + std::string(path) + std::string(1, '\0');
}

TEST(GitTree, ReadsEntriesAndRefusesBadRecords) {
  const std::string sha1(40, 'a');
  const std::string upper(40, 'F');
  // Object ids in capitals are accepted and kept as written, which the comparison with `upper`
  // below checks.
  std::string listing = record("100644 blob " + sha1, "SKILL.md") + record("100755 blob " + upper, "bin/run") +
                        record("120000 blob " + sha1, "link") + record("160000 commit " + sha1, "sub") +
                        record("100644 blob " + std::string(64, '0'), "n\xff.md");
  auto entries = parse_tree(listing);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 5u);
  EXPECT_EQ((*entries)[1], (TreeEntry{"bin/run", upper, EntryKind::Executable}));
  EXPECT_EQ((*entries)[2].kind, EntryKind::Link);
  EXPECT_EQ((*entries)[3].kind, EntryKind::Submodule);
  // The byte 0xff is not valid UTF-8, yet the path comes through unchanged.
  EXPECT_EQ((*entries)[4].path, "n\xff.md");
  EXPECT_TRUE(parse_tree("")->empty());

  // The refused records cover a directory entry, paths with "..", ".", a leading, doubled or
  // trailing slash, an id of 39 digits, a missing id, a space in place of the tab, and a file mode
  // on a commit.
  for (const auto& bad : {record("040000 tree " + sha1, "dir"), record("100644 blob " + sha1, "a/../b"),
                          record("100644 blob " + sha1, "./a"), record("100644 blob " + sha1, "/abs"),
                          record("100644 blob " + sha1, "a//b"), record("100644 blob " + sha1, "a/"),
                          record("100644 blob " + std::string(39, 'a'), "a"), record("100644 blob", "a"),
                          std::string("100644 blob ") + sha1 + " a" + std::string(1, '\0'),
                          record("100644 commit " + sha1, "a")}) {
    // The bad record follows five good ones, so a single one fails the whole listing instead of
    // being skipped.
    auto parsed = parse_tree(listing + bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().message, kTreeInvalid);
  }
}

TEST(GitAuth, PrefixAndHeaderRulesAndTheirConfiguration) {
  EXPECT_TRUE(HttpAuth::anonymous("https://a/"));
  EXPECT_FALSE(HttpAuth::anonymous("https://"));
  EXPECT_FALSE(HttpAuth::anonymous("https://a"));
  EXPECT_FALSE(HttpAuth::anonymous("http://ab/"));
  EXPECT_FALSE(HttpAuth::anonymous("https://a:1/"));
  EXPECT_FALSE(HttpAuth::make("https://a/", "Authorization Basic x"));
  EXPECT_FALSE(HttpAuth::make("https://a/", ": x"));
  EXPECT_FALSE(HttpAuth::make("https://a/", "Authorization: "));
  // A line break in the value would begin another header line, so the whole header is refused.
  EXPECT_FALSE(HttpAuth::make("https://a/", "Authorization: x\ny"));
  EXPECT_EQ(HttpAuth::make("https://a/", "Bad Name: x").error().message, kAuthInvalid);

  auto auth = HttpAuth::make("https://host.example/", "Authorization: Basic eA==");
  ASSERT_TRUE(auth);
  EXPECT_TRUE(auth->config().size() == 1);
  // Switching the helpers off adds a second pair with an empty value, which git takes as clearing
  // the list of credential helpers for that address.
  auth->credential_helpers = false;
  const auto pairs = auth->config();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, "http.https://host.example/.extraHeader");
  EXPECT_EQ(pairs[0].second, "Authorization: Basic eA==");
  EXPECT_EQ(pairs[1].first, "credential.https://host.example/.helper");
  EXPECT_EQ(pairs[1].second, "");
  EXPECT_TRUE(HttpAuth::anonymous("https://host.example/")->config().empty());
}

TEST(GitSize, CountsFilesAndLinksWithoutFollowingThem) {
  const auto dir = std::filesystem::temp_directory_path() / ("kovra-size-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "big", std::ios::binary) << std::string(5000, 'x');
  std::filesystem::create_symlink(dir / "sub" / "big", dir / "link");
  // The size of a symbolic link is the length of the path it holds. Following the link would count
  // the 5000 bytes a second time.
  const auto link_bytes = (dir / "sub" / "big").string().size();
  EXPECT_EQ(directory_bytes(dir, 1 << 20), 5000 + link_bytes);
  // Past the limit only "more than the limit" is promised, not the exact size, so the walk is free
  // to stop early.
  EXPECT_GT(directory_bytes(dir, 100), 100u);
  // A folder that cannot be read gives the largest value, which is over any limit, and not 0,
  // which would pass as small.
  EXPECT_EQ(directory_bytes(dir / "missing", 100), std::numeric_limits<std::uint64_t>::max());
  std::filesystem::remove_all(dir);
}

// git's temporary files come and go while a fetch is measured; one that vanishes between the
// listing and its look-up must not make the tree look endless.
TEST(GitSize, FilesVanishingDuringTheWalkCountForNothing) {
  const auto dir = std::filesystem::temp_directory_path() / ("kovra-churn-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "objects");
  std::atomic<bool> done{false};
  // Each round makes and removes one file, and makes one folder while removing the one from four
  // rounds before: d0 appears at i = 0 and goes at i = 4. The walk thus meets both files and
  // folders that vanish under it.
  std::thread churn([&] {
    for (int i = 0; !done.load(); ++i) {
      const auto file = dir / "objects" / ("tmp_" + std::to_string(i % 64));
      std::ofstream(file) << "x";
      // The error code form keeps a failed removal from throwing, and an exception leaving the
      // thread would end the whole process.
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
      std::filesystem::create_directory(dir / ("d" + std::to_string(i % 8)), ignored);
      std::filesystem::remove_all(dir / ("d" + std::to_string((i + 4) % 8)), ignored);
    }
  });
  std::uint64_t largest = 0;
  for (int i = 0; i < 3000; ++i) largest = std::max(largest, directory_bytes(dir, 1 << 20));
  // The thread loops until it sees this flag, so setting it has to come before the join.
  done = true;
  churn.join();
  // Files hold one byte each under 64 names, and folders add nothing. One reading of the largest
  // value among the 3000 would break this bound.
  EXPECT_LE(largest, 64u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kovra::git
