// Every way out of the granted folder is refused, and nothing outside it is read or written.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/edit_write.hpp"
#include "kovra/tools_files/resolve.hpp"

namespace kovra::tools_files::testing {
namespace {

class Confinement : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    put(root_ / "a.txt", "alpha\n");
    put(root_ / "dir" / "b.txt", "beta\n");
    fs::create_symlink("../outside/secret.txt", root_ / "out_rel");
    fs::create_symlink(outside_ / "secret.txt", root_ / "out_abs");
    fs::create_symlink("../outside", root_ / "out_dir");
    fs::create_symlink("a.txt", root_ / "in_link");
    fs::create_hard_link(outside_ / "secret.txt", root_ / "hard.txt");
    ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  }

  std::vector<std::string> outside_listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Confinement, EveryEscapeIsRefused) {
  const std::string outside_abs = (outside_ / "secret.txt").string();
  const std::string leaves = "Path leads outside the granted folder";
  struct Case {
    std::string tool;
    std::string args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"read", R"({"path":"../outside/secret.txt"})", "Đường dẫn phải nằm trong dự án."},
      {"read", R"({"path":"dir/../../outside/secret.txt"})", "Đường dẫn phải nằm trong dự án."},
      {"read", R"({"path":"dir/../a.txt"})", "Đường dẫn phải nằm trong dự án."},
      {"read", R"({"path":")" + outside_abs + R"("})", "Absolute path outside granted filesystem root"},
      {"read", R"({"path":"/etc/passwd"})", "Absolute path outside granted filesystem root"},
      {"read", R"({"path":")" + root_.string() + R"(/../outside/secret.txt"})", "Đường dẫn phải nằm trong dự án."},
      {"read", R"({"path":"out_rel"})", leaves},
      {"read", R"({"path":"out_abs"})", leaves},
      {"read", R"({"path":"out_dir/secret.txt"})", leaves},
      {"list", R"({"path":"out_dir"})", leaves},
      {"search", R"({"path":"out_dir","query":"secret"})", "rejected:file_access_denied"},
      {"read", R"({"path":"pipe"})", "Chỉ đọc file thường; không đọc thiết bị hoặc pipe."},
      {"write", R"({"path":"out_rel","content":"x"})",
       "rejected:file_preflight_failed:Không sửa đè symlink; chọn file đích trong dự án."},
      {"write", R"({"path":"out_dir/new.txt","content":"x"})", "rejected:file_access_denied:" + leaves},
      {"write", R"({"path":"out_dir/deep/new.txt","content":"x"})", "rejected:file_access_denied:" + leaves},
      {"edit", R"({"path":"out_abs","old_text":"secret","new_text":"x"})",
       "rejected:file_preflight_failed:Không sửa đè symlink; chọn file đích trong dự án."},
      {"write", R"({"path":"pipe","content":"x"})",
       "rejected:file_preflight_failed:Chỉ đọc file thường; không đọc thiết bị hoặc pipe."},
      {"read", R"({"path":"in_link"})", "ok"},
  };
  const Workspace ws = open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    EXPECT_EQ(outcome(execute(ws, c.tool, args(c.args))), c.expected);
    EXPECT_EQ(get(outside_ / "secret.txt"), "secret\n");
    EXPECT_EQ(outside_listing(), std::vector<std::string>{"secret.txt"});
  }
  EXPECT_TRUE(no_staging_files());
}

TEST_F(Confinement, WritingAHardLinkReplacesTheNameNotTheSharedFile) {
  const Workspace ws = open();
  const std::string sum = hash("secret\n");
  auto out = execute(ws, "write", args(R"({"path":"hard.txt","content":"mine\n","expected_hash":")" + sum + "\"}"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(get(root_ / "hard.txt"), "mine\n");
  EXPECT_EQ(get(outside_ / "secret.txt"), "secret\n");
}

TEST_F(Confinement, ALinkSwappedInBeforeTheRecheckIsNeverFollowed) {
  const Workspace ws = open();
  put(root_ / "target.txt", "old\n");
  detail::write_hooks().before_recheck = [&] {
    fs::remove(root_ / "target.txt");
    fs::create_symlink(outside_ / "secret.txt", root_ / "target.txt");
  };
  auto out = execute(ws, "write",
                     args(R"({"path":"target.txt","content":"new\n","expected_hash":")" + hash("old\n") + "\"}"));
  detail::write_hooks() = {};
  EXPECT_FALSE(out);
  EXPECT_EQ(get(outside_ / "secret.txt"), "secret\n");
  EXPECT_TRUE(fs::is_symlink(root_ / "target.txt"));
  EXPECT_TRUE(no_staging_files());
}

TEST_F(Confinement, DevicesAreRefusedWithoutBlocking) {
  if (::mknod((root_ / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "no mknod here";
  const Workspace ws = open();
  EXPECT_EQ(outcome(execute(ws, "read", args(R"({"path":"null"})"))),
            "Chỉ đọc file thường; không đọc thiết bị hoặc pipe.");
}

TEST_F(Confinement, NamesThatAreNotUtf8StayTheirOwnBytes) {
  const std::string bad = "bad\xff";
  put(root_ / bad / "inner.txt", "inner\n");
  put(root_ / "bad\xef\xbf\xbd" / "other.txt", "other\n");  // the U+FFFD spelling of that name
  // A working directory whose name is not UTF-8 is that directory, not the root.
  auto ws = Workspace::open_with_directory(root_.string(), false, (root_ / bad).string());
  ASSERT_TRUE(ws) << ws.error().message;
  auto listed = execute(*ws, "list", args(R"({"path":"."})"));
  ASSERT_TRUE(listed) << listed.error().message;
  const auto& entries = listed->at("entries").as_array();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("name"), "inner.txt");
  // Listed from the root, the name is shown with U+FFFD.
  auto from_root = execute(open(), "list", args(R"({"path":"."})"));
  ASSERT_TRUE(from_root);
  bool shown = false;
  for (const auto& e : from_root->at("entries").as_array()) shown |= e.at("name") == "bad\xef\xbf\xbd";
  EXPECT_TRUE(shown);
}

TEST(PathRule, TextsToOpenOrRefuse) {
  const std::string refused = "Đường dẫn phải nằm trong dự án.";
  struct Case {
    bool full_access;
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {false, "", "."},          {false, "a/./b", "a/./b"},      {false, "a//b", "a//b"},
      {false, "a/../b", refused}, {false, "..", refused},          {false, "/etc", refused},
      {true, "/etc/hosts", "etc/hosts"}, {true, "/", "."},        {true, "//etc", "etc"},
      {true, "/../etc", refused},
  };
  for (const auto& c : cases) {
    auto out = check_relative_path(c.full_access, c.path);
    EXPECT_EQ(out ? *out : out.error().message, c.expected) << c.path;
  }
}

TEST_F(Scratch, OpeningAWorkspace) {
  fs::create_directories(root_ / "sub");
  fs::create_symlink(root_ / "sub", top_ / "sub_link");
  fs::create_symlink(outside_, top_ / "away");
  struct Case {
    std::string root;
    bool full_access;
    std::optional<std::string> working;
    std::string expected;  // "ok" or the message
  };
  const std::vector<Case> cases = {
      {"/", false, std::nullopt, "Chọn một thư mục dự án cụ thể."},
      {"//", false, std::nullopt, "Chọn một thư mục dự án cụ thể."},
      {"/", true, std::nullopt, "ok"},
      {root_.string(), false, (top_ / "sub_link").string(), "ok"},
      {root_.string(), false, (top_ / "away").string(), "Working directory outside file grant"},
      {root_.string(), false, outside_.string(), "Working directory outside file grant"},
      {(top_ / "missing").string(), false, std::nullopt, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto ws = Workspace::open_with_directory(c.root, c.full_access, c.working);
    EXPECT_EQ(ws ? "ok" : ws.error().message, c.expected) << c.root;
  }
}

TEST_F(Scratch, AliasesAndIdentity) {
  fs::create_symlink(root_, top_ / "alias");
  auto ws = Workspace::open_with_directory((top_ / "alias").string(), false, std::nullopt);
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->root, root_.string());
  EXPECT_EQ(ws->root_alias, (top_ / "alias").string());
  // A file addressed through the alias is found, and shown relative to the working directory.
  put(root_ / "x.txt", "x");
  auto out = execute(*ws, "read", args(R"({"path":")" + (top_ / "alias" / "x.txt").string() + "\"}"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->at("path"), "x.txt");
  EXPECT_EQ(path_alias(root_.string() + "/../root", root_.string()), std::nullopt);
  EXPECT_EQ(path_alias(root_.string() + "/", root_.string()), std::nullopt);

  auto identity = identity::directory_identity(root_.string());
  ASSERT_TRUE(identity);
  EXPECT_TRUE(ws->verify_working_directory(*identity));
  // Numbers compare by value, whatever their JSON type.
  json::Object as_doubles;
  as_doubles.emplace("device", identity->at("device").to_number<double>());
  as_doubles.emplace("inode", identity->at("inode").to_number<double>());
  EXPECT_TRUE(ws->verify_working_directory(json::Value(as_doubles)));
  // A folder removed and made again is another folder.
  auto again = Workspace::open_with_directory(root_.string(), false, std::nullopt);
  fs::remove_all(root_);
  fs::create_directories(root_);
  auto changed = again->verify_working_directory(*identity::directory_identity(root_.string()));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "Working directory identity changed; select the folder again.");
}

}  // namespace
}  // namespace kovra::tools_files::testing
