// Skill folders read from disk: one imported folder, and the skills of a project's .agents/skills.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/agent_skills/package.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_skills::filesystem {
namespace {

namespace fs = std::filesystem;

// A uniquely named directory under the system's temporary folder, created with the object and
// removed with all its contents when the object goes.
class Folder {
 public:
  Folder() : path_(fs::temp_directory_path() / ("skill-import-" + uuid::v4())) { fs::create_directories(path_); }
  ~Folder() {
    // With an error_code, remove_all reports a file system failure instead of throwing; an
    // exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Parent folders are made first because ofstream does not create them. The stream is a temporary,
// so it is closed at the end of the statement and the file is complete before anything reads it.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string skill_md(std::string_view name) {
  return "---\nname: " + std::string(name) + "\ndescription: Does things.\n---\nDo the thing.\n";
}

std::string import_error(const fs::path& path) {
  auto read = import(path, "local", "k");
  return read ? std::string("ok") : read.error().message;
}

TEST(SkillImport, ReadsAFolderAndRefusesWhatCannotBeASkill) {
  Folder root;
  const auto good = root.path() / "pdf";
  put(good / "SKILL.md", skill_md("pdf"));
  // Content below .git is left out while the dot file is taken, so the count of 2 further down is
  // SKILL.md and .hidden.
  put(good / ".git" / "objects" / "x", "ignored");
  put(good / ".hidden", "counted");
  auto revision = import(good, "local", "k");
  ASSERT_TRUE(revision) << revision.error().message;
  EXPECT_EQ(revision->descriptor.id, "local:k");
  EXPECT_EQ(revision->descriptor.revision, revision->descriptor.content_hash);
  EXPECT_EQ(revision->files.size(), 2u);
  // The last component of these two paths is empty or a dot, yet the name check must still see
  // pdf.
  EXPECT_TRUE(import(root.path() / "pdf/", "local", "k"));
  EXPECT_TRUE(import(root.path() / "pdf/.", "local", "k"));

  put(root.path() / "other" / "SKILL.md", skill_md("pdf"));
  // The target is a valid skill, so the link itself is what gets refused. Its name differs from
  // pdf as well, and the expected code shows that the link is reported rather than the mismatch.
  fs::create_directory_symlink(good, root.path() / "linked");
  put(root.path() / "inner" / "SKILL.md", skill_md("inner"));
  fs::create_symlink(good / "SKILL.md", root.path() / "inner" / "alias.md");
  put(root.path() / "fifo" / "SKILL.md", skill_md("fifo"));
  ::mkfifo((root.path() / "fifo" / "pipe").c_str(), 0600);
  put(root.path() / "colon" / "SKILL.md", skill_md("colon"));
  put(root.path() / "colon" / "a:b", "x");
  // Front matter nested deeper than the reader's cap: refused here, so it never reaches the
  // registry, where its descriptor could no longer be read back.
  std::string deep = "---\nname: deep\ndescription: Deep.\nmetadata:\n";
  std::string indent = "  ";
  // Each pass adds one mapping level two spaces deeper, so the value v ends up 142 spaces in,
  // below 70 nested keys.
  for (int level = 0; level < 70; ++level) {
    deep += indent + "k:\n";
    indent += "  ";
  }
  deep += indent + "v\n---\nBody.\n";
  put(root.path() / "deep" / "SKILL.md", deep);
  put(root.path() / "huge" / "SKILL.md", "---\nname: huge\ndescription: " + std::string(70000, 'x') + "\n---\nB.\n");
  put(root.path() / "wide" / "SKILL.md", skill_md("wide"));
  // With SKILL.md this makes 201 files holding under 300 bytes together, so it is the number of
  // files that makes the package too large.
  for (int i = 0; i < 200; ++i) put(root.path() / "wide" / ("f" + std::to_string(i)), "x");

  const struct {
    const char* folder;
    const char* error;
  } refused[] = {
      {"other", "skill_directory_name_mismatch"}, {"linked", "skill_symlink"},
      {"inner", "skill_symlink"},                 {"fifo", "skill_special_file"},
      {"colon", "skill_unsafe_path"},             {"wide", "skill_package_too_large"},
      {"huge", "skill_frontmatter_too_large"},
  };
  for (const auto& c : refused) EXPECT_EQ(import_error(root.path() / c.folder), c.error) << c.folder;
  EXPECT_NE(import_error(root.path() / "deep"), "ok");
  EXPECT_NE(import_error(root.path() / "missing"), "ok");
}

TEST(SkillImport, FolderNameIsComparedInItsCompatibilityForm) {
  Folder root;
  // Full-width letters normalise to the skill's name; a capital letter does not.
  put(root.path() / "\xef\xbd\x90\xef\xbd\x84\xef\xbd\x86" / "SKILL.md", skill_md("pdf"));
  put(root.path() / "Pdf" / "SKILL.md", skill_md("pdf"));
  EXPECT_EQ(import_error(root.path() / "\xef\xbd\x90\xef\xbd\x84\xef\xbd\x86"), "ok");
  EXPECT_EQ(import_error(root.path() / "Pdf"), "skill_directory_name_mismatch");
}

// The descriptor stays the caller's: it is closed here after success and failure alike, and the
// returned revisions are used without it.
Result<std::vector<SkillRevision>> discover(const fs::path& project) {
  const int fd = ::open(project.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto found = discover_project(fd, "project-p1");
  ::close(fd);
  return found;
}

TEST(ProjectDiscovery, FindsSkillFoldersAndRefusesLinks) {
  Folder project;
  // A project without .agents, or with an empty one, gives an empty list and no error.
  EXPECT_TRUE(discover(project.path())->empty());
  fs::create_directories(project.path() / ".agents");
  EXPECT_TRUE(discover(project.path())->empty());
  const auto skills = project.path() / ".agents" / "skills";
  put(skills / "zeta" / "SKILL.md", skill_md("zeta"));
  put(skills / "alpha" / "SKILL.md", skill_md("alpha"));
  put(skills / "notes" / "README.md", "no skill here");
  put(skills / "loose.md", "a file");
  fs::create_directories(skills / "dangling");
  fs::create_symlink("/nowhere/SKILL.md", skills / "dangling" / "SKILL.md");
  fs::create_directories(skills / "outside");
  // A SKILL.md link that dangles or leads out of its own folder only gets that folder skipped,
  // while a link to a file inside the folder fails the whole call further down.
  fs::create_symlink(skills / "alpha" / "SKILL.md", skills / "outside" / "SKILL.md");
  auto found = discover(project.path());
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->size(), 2u);
  // The results come sorted, though zeta was written first.
  EXPECT_EQ((*found)[0].descriptor.id, "project-p1:alpha");
  EXPECT_EQ((*found)[1].descriptor.id, "project-p1:zeta");

  put(skills / "inside" / "real.md", skill_md("inside"));
  fs::create_symlink("real.md", skills / "inside" / "SKILL.md");
  EXPECT_EQ(discover(project.path()).error().message, "skill_symlink");
  // One refused folder fails the whole discovery, so each is removed before the next is tried;
  // otherwise the earlier error could hide the later one.
  fs::remove_all(skills / "inside");
  fs::create_directory_symlink(skills / "alpha", skills / "link");
  EXPECT_EQ(discover(project.path()).error().message, "skill_symlink");
  fs::remove(skills / "link");
  put(skills / "wrong" / "SKILL.md", skill_md("right"));
  EXPECT_EQ(discover(project.path()).error().message, "skill_directory_name_mismatch");

  Folder linked;
  fs::create_directories(linked.path() / "real");
  // The link stays inside the same project and is still refused.
  fs::create_directory_symlink(linked.path() / "real", linked.path() / ".agents");
  EXPECT_EQ(discover(linked.path()).error().message, "skill_project_directory_unsafe");
}

}  // namespace
}  // namespace kovra::agent_skills::filesystem
