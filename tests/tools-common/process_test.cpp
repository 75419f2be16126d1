// Child environments: PATH, login shell, account folders, graphical variables, read-only resource
// folders, progress excerpts and identifiers.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "kovra/tools_common/process.hpp"

namespace kovra::tools_common::process {
namespace {

// The inherited PATH comes first and keeps its order; standard folders it lacks are added at the
// end.
TEST(Process, ChildPath) {
  // Relative and empty parts are dropped. Folders are compared by meaning but kept as written:
  // "/bin/" stays and stops "/bin" from being added, as "//usr//local/bin" does for
  // "/usr/local/bin". Repeats within the inherited part are kept. A PATH that is not valid UTF-8
  // is dropped whole, and the list used then has no /usr/local/bin.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/usr/bin:relative::/bin/", "/usr/bin:/bin/:/usr/local/bin:/usr/sbin:/sbin"},
      {"/usr/bin:/usr/bin:/opt/x", "/usr/bin:/usr/bin:/opt/x:/usr/local/bin:/bin:/usr/sbin:/sbin"},
      {"//usr//local/bin", "//usr//local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/opt/\xff", "/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  for (const auto& [inherited, path] : cases) EXPECT_EQ(child_path(inherited), path) << inherited.value_or("<none>");
}

// Anything that is not an absolute path to an existing program gives /bin/zsh, and the fallback is
// expected even where zsh is not installed.
TEST(Process, AccountShell) {
  EXPECT_EQ(account_shell(std::nullopt), "/bin/zsh");
  EXPECT_EQ(account_shell(""), "/bin/zsh");
  EXPECT_EQ(account_shell("bin/sh"), "/bin/zsh");
  EXPECT_EQ(account_shell("/no/such/shell"), "/bin/zsh");
  EXPECT_EQ(account_shell("/"), "/bin/zsh");  // a folder
  EXPECT_EQ(account_shell("/bin/sh"), "/bin/sh");
  // Without an argument the shell comes from the machine, so only a non-empty answer can be
  // expected.
  EXPECT_FALSE(account_shell().empty());
}

TEST(Process, AccountFolders) {
  auto temporary = user_folder(UserFolder::temporary);
  ASSERT_TRUE(temporary) << temporary.error().message;
  // Resolved because /tmp can itself be a link. The effective user id in the name keeps accounts
  // apart.
  EXPECT_EQ(*temporary, std::filesystem::canonical("/tmp/kovra-" + std::to_string(::geteuid())).string());
  struct stat st {};
  // lstat does not follow links, so the mode read is that of the entry itself.
  ASSERT_EQ(::lstat(temporary->c_str(), &st), 0);
  // The mask removes the file type bits; what remains must be access for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Process, GraphicalEnvironment) {
  const std::map<std::string, std::string> env = {{"DISPLAY", ":1"},
                                                  {"XAUTHORITY", ""},
                                                  {"HOME", "/h"},
                                                  {"XDG_RUNTIME_DIR", std::string(4097, 'x')},
                                                  {"XDG_CURRENT_DESKTOP", "GNOME"},
                                                  {"WAYLAND_DISPLAY", "\xff"}};
  // Four entries must be left out: an empty value, HOME, which is not a graphical variable, a
  // value of 4097 bytes and one that is not valid UTF-8.
  const auto snapshot = desktop_environment([&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  EXPECT_EQ(snapshot, (GraphicalEnvironment{{"DISPLAY", ":1"}, {"XDG_CURRENT_DESKTOP", "GNOME"}}));
  EXPECT_TRUE(validate_desktop_environment({}, true));
  // A sandboxed child may have no graphical variable at all, not even an approved one.
  EXPECT_EQ(validate_desktop_environment({{"DISPLAY", ":0"}}, true).error().message,
            "Sandbox cannot inherit a graphical host session");
  EXPECT_TRUE(validate_desktop_environment({{"DISPLAY", ":0"}}, false));
  EXPECT_EQ(validate_desktop_environment({{"HOME", "/h"}}, false).error().message,
            "Child environment contains an unapproved variable");
  // An approved name with an empty value is refused like an unknown name.
  EXPECT_EQ(validate_desktop_environment({{"DISPLAY", ""}}, false).error().message,
            "Child environment contains an unapproved variable");
}

TEST(Process, ReadOnlyResources) {
  // The process id keeps test runs going on at the same time apart.
  const auto root = std::filesystem::temp_directory_path() / ("kovra-resources-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // A resource folder is named by its hash, 64 hexadecimal digits. The next two folders each break
  // one part of that: 63 digits, then 64 characters ending in "g".
  const std::string hash(64, 'a');
  std::filesystem::create_directories(root / hash);
  std::filesystem::create_directories(root / std::string(63, 'a'));
  std::filesystem::create_directories(root / (std::string(63, 'a') + "g"));
  // The link's name is a valid hash and its target a valid folder, so being a link is the only
  // reason to refuse it.
  std::filesystem::create_symlink(root / hash, root / (std::string(63, 'b') + "c"));
  const auto ok = ReadOnlyResource::from_path((root / hash).string());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->hash, hash);
  struct stat st {};
  ASSERT_EQ(::lstat((root / hash).c_str(), &st), 0);
  // The inode and device are recorded with the hash, so they must be those of the folder itself.
  EXPECT_EQ(ok->inode, st.st_ino);
  EXPECT_EQ(ok->device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(ReadOnlyResource::from_path((root / hash).string() + "/")->hash, hash);
  for (const auto& bad : {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(63, 'b') + "c"}) {
    EXPECT_EQ(ReadOnlyResource::from_path((root / bad).string()).error().message, "skill_mount_invalid") << bad;
  }
  EXPECT_EQ(ReadOnlyResource::from_path("/").error().message, "skill_mount_invalid");
  // A path that does not exist gives the system's error, which tells it apart from a folder that
  // is there but unsuitable.
  EXPECT_EQ(ReadOnlyResource::from_path((root / std::string(64, 'F')).string()).error().message,
            "No such file or directory");
  std::filesystem::remove_all(root);
}

TEST(Process, ProgressExcerpts) {
  EXPECT_EQ(progress_excerpt(std::string(2000, 'x')), std::string(2000, 'x'));
  // The limit is 2000 characters, and the mark is added after them, so a cut excerpt is longer
  // than the limit.
  EXPECT_EQ(progress_excerpt(std::string(2001, 'x')), std::string(2000, 'x') + "\n…");
  // Carriage returns go before the length is judged: 2002 characters come in, 2000 remain, and no
  // mark is added.
  EXPECT_EQ(progress_excerpt(std::string(2000, 'x') + "\r\r"), std::string(2000, 'x'));
  EXPECT_EQ(progress_excerpt(" \n\t "), std::nullopt);
  // Removes the right-to-left override (U+202E) and the escape character, which could make a
  // command look different from what it is. The spaces around them stay.
  EXPECT_EQ(progress_excerpt("rm \xe2\x80\xae-rf\x1b x"), "rm -rf x");
}

TEST(Process, Identifiers) {
  const std::string a = id();
  const std::string b = id();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 36u);
  // Index 14 follows eight digits, a hyphen, four digits and a hyphen; it is the version digit of
  // a UUID, here a random one.
  EXPECT_EQ(a[14], '4');
}

}  // namespace
}  // namespace kovra::tools_common::process
