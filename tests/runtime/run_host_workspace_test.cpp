// Task folders of runs: given only as one private folder directly inside the files directory,
// made again when missing, removed when left empty.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/workspace_folders.hpp"
#include "runtime/store_test_support.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace fs = std::filesystem;
using protocol::PermissionMode;
using protocol::Permissions;
using protocol::ShellAccess;
using store::testing::TempDir;

// Runs the workspace folder functions against real directories under a TempDir and reads the
// outcome from both the grant and the disk. A test builds its permissions with the helper below,
// whose shell starts disabled so that a later sandbox value must come from the code under test.
// That code gets the grant, the project value and the files directory, and changes the grant in
// place when it gives a folder. The later tests then make, keep and remove one task folder in
// sequence, and open a project folder by its recorded identity.
Permissions grant(PermissionMode mode, ShellAccess shell = ShellAccess::disabled) {
  Permissions p;
  p.mode = mode;
  p.shell = shell;
  return p;
}

// lstat reports a link itself and not its target, so a link in place of a folder can't pass with
// the target's bits. The mask also keeps setuid, setgid and sticky, so comparing with 0700 fails
// on an extra bit there too. If lstat fails, the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(RunHostWorkspace, FreshTaskFolders) {
  struct Case {
    const char* name;
    Permissions grant;
    json::Value project;
    std::string folder;  // relative to the files directory's parent
    bool plant_link;     // a link to another folder already stands at the task folder's place
    bool given;
    ShellAccess shell_after;
  };
  Permissions named = grant(PermissionMode::supervised);
  named.workspace = "/somewhere";
  // The NUL case gives its length, 9, because the literal would otherwise end at the NUL: six
  // characters of "files/" plus a, NUL and b.
  const std::vector<Case> cases = {
      {"supervised without a folder gets one and a sandboxed shell", grant(PermissionMode::supervised), nullptr,
       "files/Plan a trip 1a2b", false, true, ShellAccess::sandbox},
      {"read only keeps its shell off", grant(PermissionMode::read_only), nullptr, "files/Notes 9f00", false, true,
       ShellAccess::disabled},
      {"full access gets none", grant(PermissionMode::full_access), nullptr, "files/X 0000", false, false,
       ShellAccess::disabled},
      {"a grant with a folder gets none", named, nullptr, "files/X 0000", false, false, ShellAccess::disabled},
      {"a project run gets none", grant(PermissionMode::supervised), json::Object{{"id", "p"}}, "files/X 0000", false,
       false, ShellAccess::disabled},
      {"a dot-dot name is refused", grant(PermissionMode::supervised), nullptr, "files/..", false, false,
       ShellAccess::disabled},
      {"a name with a slash leaves the files directory", grant(PermissionMode::supervised), nullptr,
       "files/a/../../outside", false, false, ShellAccess::disabled},
      {"a folder below a subfolder is refused", grant(PermissionMode::supervised), nullptr, "files/sub/x", false,
       false, ShellAccess::disabled},
      {"a name with a NUL byte is refused", grant(PermissionMode::supervised), nullptr, std::string("files/a\0b", 9),
       false, false, ShellAccess::disabled},
      {"a planted link is not followed", grant(PermissionMode::supervised), nullptr, "files/Linked 0000", true,
       false, ShellAccess::disabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The files directory is made here only for the planted link. In the cases that give a folder
    // it doesn't exist yet, so the call has to create it as well.
    const fs::path files = dir / "files";
    const fs::path folder = dir / c.folder;
    if (c.plant_link) {
      fs::create_directories(files);
      fs::create_directories(dir / "elsewhere");
      fs::create_directory_symlink(dir / "elsewhere", folder);
    }
    Permissions p = c.grant;
    // The copy is taken before the call because the grant is changed in place; a refusal must
    // leave the whole grant equal to it, not just the shell.
    const Permissions before = p;
    const auto given = assign_fresh_folder(p, c.project, folder, files);
    EXPECT_EQ(given.has_value(), c.given);
    EXPECT_EQ(p.shell, c.shell_after);
    if (!c.given) {
      EXPECT_EQ(p, before);
      // "files/a/../../outside" resolves to this path, one level above where a task folder may
      // stand.
      EXPECT_FALSE(fs::exists(dir / "outside"));
      // For "files/sub/x" the refusal must come before a parent is made on the way.
      EXPECT_FALSE(fs::exists(files / "sub"));
      continue;
    }
    // The returned path is the canonical one, so a temporary directory reached through a link
    // would not match the plain path.
    EXPECT_EQ(*given, fs::canonical(folder).string());
    EXPECT_EQ(p.workspace, given);
    EXPECT_EQ(p.working_directory, given);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(files), 0700u);
  }
}

TEST(RunHostWorkspace, TaskFoldersAreMadeAgainAndRemovedOnlyInsideTheFilesDirectory) {
  TempDir dir;
  const fs::path files = dir / "files";
  fs::create_directories(files);
  Permissions p = grant(PermissionMode::supervised);
  p.workspace = (files / "Task 1a2b").string();
  ensure_workspace_folder(p, nullptr, files);
  EXPECT_EQ(mode_of(files / "Task 1a2b"), 0700u);
  ensure_workspace_folder(p, json::Object{{"id", "p"}}, files);  // harmless once it exists

  Permissions outside = grant(PermissionMode::supervised);
  // The parent of this folder is "other", not the files directory, so neither level may be
  // created.
  outside.workspace = (dir / "other" / "Task").string();
  ensure_workspace_folder(outside, nullptr, files);
  EXPECT_FALSE(fs::exists(dir / "other"));

  // This folder is empty, so its place outside the files directory is the one reason it stays.
  fs::create_directories(dir / "kept");
  remove_empty_workspace_folder((dir / "kept").string(), files);
  EXPECT_TRUE(fs::exists(dir / "kept"));

  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // removal looks at the folder.
  std::ofstream(files / "Task 1a2b" / "result.txt") << "done";
  remove_empty_workspace_folder(p.workspace, files);
  EXPECT_TRUE(fs::exists(files / "Task 1a2b" / "result.txt"));
  fs::remove(files / "Task 1a2b" / "result.txt");
  remove_empty_workspace_folder(p.workspace, files);
  EXPECT_FALSE(fs::exists(files / "Task 1a2b"));
}

TEST(RunHostWorkspace, OpeningChecksTheProjectsFolderIdentity) {
  TempDir dir;
  fs::create_directories(dir / "project");
  Permissions p = grant(PermissionMode::supervised);
  // The star opens the outer result; the check is on the optional inside it, which is empty
  // without being an error.
  EXPECT_FALSE(*open_workspace(p, nullptr));  // no folder named, no workspace
  p.workspace = (dir / "project").string();
  auto opened = open_workspace(p, nullptr);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_TRUE(opened->has_value());
  auto identity = tools_files::identity::directory_identity(*p.workspace);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(open_workspace(p, json::Object{{"directory_identity", *identity}}));
  // A project with no recorded identity is refused like one whose folder changed, though the same
  // folder opens with no project at all.
  const auto without = open_workspace(p, json::Object{{"name", "p"}});
  ASSERT_FALSE(without);
  EXPECT_EQ(without.error().message, tools_files::text::kIdentityChanged);
}

}  // namespace
}  // namespace kovra::runtime::run_host
