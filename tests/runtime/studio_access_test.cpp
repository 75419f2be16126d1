// Folder choices that would expose too much are refused, the home check holds without HOME, and
// the access rows read back as they were decided.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/studios/folder_choice.hpp"
#include "kovra/runtime/store/studio_access.hpp"
#include "runtime/method_test_support.hpp"

namespace kovra::runtime::studios {
namespace {

namespace fs = std::filesystem;

// Drops the accepted path and keeps the error text, so one string per case tells acceptance and
// both kinds of refusal apart.
std::string code_of(const Result<std::string>& result) { return result ? "ok" : result.error().message; }

TEST(FolderChoice, TooBroadAndUnavailableChoicesAreRefused) {
  store::testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path data = home / ".kovra" / "data";
  fs::create_directories(home / "Documents");
  fs::create_directories(data / "studios");
  fs::create_directories(dir.path() / "volume");
  { std::ofstream(home / "file.txt") << "x"; }
  // The link lies outside home and points inside it, so the check at the end can tell the link's
  // own path from its target.
  fs::create_directory_symlink(home / "Documents", dir.path() / "docs-link");
  struct Case {
    const char* name;
    fs::path chosen;
    std::string code;
  };
  // A choice is too broad when it contains home or the data directory, or lies inside the latter.
  // The parent of the data directory is refused although it is a sub-folder of home, while
  // Documents contains neither and passes. A missing path and a plain file share one code.
  const std::vector<Case> cases = {
      {"the root", "/", "studio_folder_too_broad"},
      {"the home folder", home, "studio_folder_too_broad"},
      {"an ancestor of home", dir.path(), "studio_folder_too_broad"},
      {"inside the data directory", data / "studios", "studio_folder_too_broad"},
      {"the data directory's parent", data.parent_path(), "studio_folder_too_broad"},
      {"a sub-folder of home", home / "Documents", "ok"},
      {"outside home", dir.path() / "volume", "ok"},
      {"missing", home / "absent", "studio_folder_unavailable"},
      {"a file", home / "file.txt", "studio_folder_unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(check_folder_choice(c.chosen, data, home)), c.code) << c.name;
  }
  auto linked = check_folder_choice(dir.path() / "docs-link", data, home);
  ASSERT_TRUE(linked);
  // The accepted value is the resolved target, not the path that was chosen.
  EXPECT_EQ(*linked, fs::canonical(home / "Documents").string());
}

TEST(FolderChoice, WithoutHomeTheAccountsHomeFolderIsStillGuarded) {
  const char* saved = std::getenv("HOME");
  // Copied before the environment changes, because the pointer from getenv may not survive
  // unsetenv or setenv. The pointer's null check still tells an unset HOME from an empty one.
  const std::string kept = saved != nullptr ? saved : "";
  ::unsetenv("HOME");
  const auto home = home_folder();
  // An empty HOME is no home either: the password database still answers.
  ::setenv("HOME", "", 1);
  const auto empty = home_folder();
  // HOME is put back before the first assertion, since a failing ASSERT returns at once and would
  // leave later tests with a changed environment.
  if (saved != nullptr) {
    ::setenv("HOME", kept.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(empty, home);
  std::error_code ec;
  // A home folder that does not exist would be reported as unavailable, as in the missing case
  // above, and so could not show the refusal tested here.
  if (!fs::is_directory(*home, ec)) GTEST_SKIP() << "the account's home folder does not exist here";
  EXPECT_EQ(code_of(check_folder_choice(*home, "/nonexistent-data", home)), "studio_folder_too_broad");
}

TEST(FolderChoice, TheViewNamesTheGrantedFolder) {
  // Without a granted path the view keeps the key, purpose and access, and turns both path and
  // name into null. With one, the name is the last path component: /home/a/Notes gives Notes.
  studio_contract::StudioFolder request{
      "docs", {{"en", "Your notes"}}, studio_contract::StudioFolderAccess::read_write};
  EXPECT_EQ(
      json::to_string(folder_view(request, std::string("/home/a/Notes"))),
      R"({"key":"docs","purpose":{"en":"Your notes"},"access":"read_write","path":"/home/a/Notes","name":"Notes"})");
  EXPECT_EQ(json::to_string(folder_view(request, std::nullopt)),
            R"({"key":"docs","purpose":{"en":"Your notes"},"access":"read_write","path":null,"name":null})");
  json::Object env;
  // A granted folder that is gone keeps its entry with its access, but its path becomes empty.
  folder_env_entries({{"docs", "/nonexistent/gone", studio_contract::StudioFolderAccess::read}}, env);
  EXPECT_EQ(json::to_string(json::Value(env)), R"({"docs":{"path":"","access":"read"}})");
}

struct Access : ::testing::Test, runtime::testing::MethodFixture {};

TEST_F(Access, DecisionsReadBackAsMade) {
  // The connection is borrowed from the guard, so the guard has to stay in scope for the whole
  // test.
  auto guard = lock_for_test(*services->store);
  auto& db = guard.connection();
  ASSERT_TRUE(store::studio_access::set_developer_mode(db, true));
  EXPECT_TRUE(*store::studio_access::developer_mode(db));
  // Written past the setter: the mode counts as on only for the text the setter stores, and 'true'
  // reads as off.
  ASSERT_TRUE(db.exec("UPDATE metadata SET value='true' WHERE key='studio_developer_mode'"));
  EXPECT_FALSE(*store::studio_access::developer_mode(db));

  ASSERT_TRUE(store::studio_access::grant_folder(db, "i1", "docs", "/a"));
  // Granting the same key again replaces the path, so one row with /b remains.
  ASSERT_TRUE(store::studio_access::grant_folder(db, "i1", "docs", "/b"));
  auto folders = store::studio_access::granted_folders(db, "i1");
  ASSERT_TRUE(folders);
  ASSERT_EQ(folders->size(), 1u);
  EXPECT_EQ((*folders)[0].second, "/b");
  // The byte 0xff cannot occur in valid UTF-8, and such a path is refused rather than stored.
  EXPECT_FALSE(store::studio_access::grant_folder(db, "i1", "bad", std::string("/\xff")));
  // The value tells whether a grant was removed, so revoking a second time succeeds with false.
  EXPECT_TRUE(*store::studio_access::revoke_folder(db, "i1", "docs"));
  EXPECT_FALSE(*store::studio_access::revoke_folder(db, "i1", "docs"));

  ASSERT_TRUE(store::studio_access::set_trust(db, "i1", std::string("d1")));
  ASSERT_TRUE(store::studio_access::set_trust(db, "i1", std::string("d2")));
  EXPECT_EQ(*store::studio_access::trusted_digest(db, "i1"), std::optional<std::string>("d2"));
  // The docs grant is already revoked here, so what this call is seen to clear is the trusted
  // digest.
  ASSERT_TRUE(store::studio_access::forget_install(db, "i1"));
  EXPECT_FALSE(store::studio_access::trusted_digest(db, "i1")->has_value());
}

}  // namespace
}  // namespace kovra::runtime::studios
