/*
 * Exercises, on real temporary folders, how a skill revision is written out for a run, checked
 * again, read back and removed. Most tests start from one sample revision, call materialize on a
 * run folder to get a content folder named by the revision's hash, then disturb the disk and call
 * again to see which code comes back. Folder reading goes through a small helper around read_tree,
 * and cleanup is tested by run id under a shared root. Links, pipes and undeclared entries must be
 * refused without touching what lies behind them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "agent-skills/hidden_entry_types.hpp"
#include "kovra/agent_skills/directory_handle.hpp"
#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/base64.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_skills::filesystem {
namespace {

namespace fs = std::filesystem;


// Gives a test a folder of its own, with a random UUID in the name so that parallel runs do not
// collide, and removes the whole tree when the test's scope ends, also after a failed ASSERT.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("skill-folders-" + uuid::v4())) { fs::create_directories(path_); }
  ~TempDir() {
    // Removal reports into this error code instead of throwing, because an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    // Materialized files are read-only; their folders are not, so removal works.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Creates missing parent folders and replaces the content of an existing file. A failed open goes
// unreported, so a read-only file has to be made writable first or the old bytes stay.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string, so comparisons against non-empty text
// also prove that the file exists.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kSkillMd = "---\nname: pdf\ndescription: Reads PDFs.\n---\nRead PDFs.\n";

// The three files cover a top-level file, a script one folder down and an empty file two folders
// down. The tests below rely on these paths and bytes.
SkillRevision sample() {
  return SkillRevision::from_files(
             "local", "pdf", "",
             {{"SKILL.md", kSkillMd}, {"scripts/run.sh", "#!/bin/sh\necho hi\n"}, {"a/b/c.txt", ""}})
      .value();
}

// Computed once before main starts, from a fresh sample. Materialized content lies under the run
// folder in a subfolder with this name, so tests can find it without asking materialize.
const std::string kHash = sample().descriptor.content_hash;

// The folder name is 64 hex digits worked out from the id, so the id's own characters never reach
// the path. A change in the derivation would leave folders of existing runs unreachable by
// cleanup.
TEST(RunFolders, RunDirectoryIsTheDigestOfTheRunId) {
  EXPECT_EQ(run_directory("/data/skill-runtime", "run-1"),
            fs::path("/data/skill-runtime/4e65d3fbe8ad6535681b021b30785b12b6c0e3f8878859a4148b3f58b8835db0"));
}

TEST(RunFolders, MaterializeWritesReadOnlyFilesOnceAndRechecksThem) {
  TempDir tmp;
  const fs::path run = run_directory(tmp.path() / "skill-runtime", "run-1");
  auto first = materialize(sample(), run);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, run / kHash);
  // The mask keeps just the rwx bits for owner, group and others, so the check means exactly 0700.
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(read(run / kHash / "scripts/run.sh"), "#!/bin/sh\necho hi\n");
  for (const char* file : {"SKILL.md", "scripts/run.sh", "a/b/c.txt"}) {
    const auto perms = fs::status(run / kHash / file).permissions();
    EXPECT_EQ(perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write), fs::perms::none)
        << file;
    // Even the shell script gets no owner execute bit; it has to be read by an interpreter rather
    // than started directly.
    EXPECT_EQ(perms & fs::perms::owner_exec, fs::perms::none) << file;
  }
  // Inode and modification time together reveal a rewrite: replacing the file would give a new
  // inode, and writing in place would move the time.
  struct stat before {};
  ASSERT_EQ(::stat((run / kHash / "SKILL.md").c_str(), &before), 0);

  // Loosens the folder to 0770 so that the second call has something to repair; it must bring the
  // mode back to 0700 while leaving the files alone.
  fs::permissions(run, fs::perms::owner_all | fs::perms::group_all);
  auto again = materialize(sample(), run);
  ASSERT_TRUE(again) << again.error().message;
  struct stat after {};
  ASSERT_EQ(::stat((run / kHash / "SKILL.md").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(fs::status(run).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Each case starts from a good content folder, makes one kind of change and materializes the same
// revision again. Altered or extra entries are refused and not repaired; a file that is simply
// gone is written anew.
TEST(RunFolders, MaterializeReportsWhatChangedInAContentFolder) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& content)> change;
    std::string_view code;  // empty: the next materialization succeeds
  };
  // Materialized files carry no write bit, so without this an ordinary user's write would fail
  // silently and the case would test an unchanged folder.
  const auto writable = [](const fs::path& p) { fs::permissions(p, fs::perms::owner_write, fs::perm_options::add); };
  const Case cases[] = {
      {"changed byte",
       [&](const fs::path& c) {
         // The new text swaps the final full stop for an exclamation mark, so the length stays the
         // same and a check of sizes alone would miss it.
         writable(c / "SKILL.md");
         write(c / "SKILL.md", "---\nname: pdf\ndescription: Reads PDFs.\n---\nRead PDFs!\n");
       },
       kContentChanged},
      {"shortened",
       [&](const fs::path& c) {
         writable(c / "scripts/run.sh");
         write(c / "scripts/run.sh", "#!/bin/sh\n");
       },
       kContentChanged},
      {"extra file", [](const fs::path& c) { write(c / "scripts/extra.sh", "x"); }, kUndeclaredResource},
      {"empty extra folder", [](const fs::path& c) { fs::create_directory(c / "empty"); }, kUndeclaredResource},
      {"extra .git folder", [](const fs::path& c) { fs::create_directory(c / ".git"); }, kUndeclaredResource},
      {"file replaced by a link",
       [](const fs::path& c) {
         fs::remove(c / "SKILL.md");
         fs::create_symlink("scripts/run.sh", c / "SKILL.md");
       },
       kSymlink},
      {"folder replaced by a link",
       [](const fs::path& c) {
         // The link leads to a folder with the same b/c.txt, so following it would find the right
         // bytes. The folder x is undeclared as well, yet the link is the reason expected.
         fs::remove_all(c / "a");
         fs::create_directories(c / "x/b");
         write(c / "x/b/c.txt", "");
         fs::create_directory_symlink("x", c / "a");
       },
       kSymlink},
      {"file replaced by a pipe",
       [](const fs::path& c) {
         fs::remove(c / "scripts/run.sh");
         // An ordinary blocking open for reading would hang on a pipe with no writer, so the type
         // has to be dealt with before any read. A failing ASSERT here leaves only the lambda, not
         // the test.
         ASSERT_EQ(::mkfifo((c / "scripts/run.sh").c_str(), 0644), 0);
       },
       kSpecialFile},
      {"deleted file", [](const fs::path& c) { fs::remove(c / "scripts/run.sh"); }, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir tmp;
    const fs::path run = tmp.path() / "run";
    ASSERT_TRUE(materialize(sample(), run));
    test.change(run / kHash);
    auto result = materialize(sample(), run);
    // Only the deleted-file case comes this way: the missing script must be back with its full
    // content.
    if (test.code.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(read(run / kHash / "scripts/run.sh"), "#!/bin/sh\necho hi\n");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, test.code);
      EXPECT_EQ(result.error().message, test.code);
    }
  }
}

TEST(RunFolders, MaterializeRefusesLinksInPlaceOfItsFolders) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "elsewhere");
  fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "run");
  auto linked_run = materialize(sample(), tmp.path() / "run");
  ASSERT_FALSE(linked_run);
  EXPECT_EQ(linked_run.error().code, kSymlink);
  // An empty target shows that the link was noticed before anything was written through it.
  EXPECT_TRUE(fs::is_empty(tmp.path() / "elsewhere"));

  const fs::path run = tmp.path() / "real";
  fs::create_directories(run / "other");
  // The relative target resolves next to the link, to run/other, so the refusal holds even when
  // the link stays inside the run folder.
  fs::create_directory_symlink("other", run / kHash);
  auto linked_content = materialize(sample(), run);
  ASSERT_FALSE(linked_content);
  EXPECT_EQ(linked_content.error().code, kSymlink);
  EXPECT_TRUE(fs::is_empty(run / "other"));

  // A partial file left by a failed write poisons the folder until the run is cleaned up.
  const fs::path poisoned = tmp.path() / "poisoned";
  write(poisoned / kHash / "SKILL.md", "---\n");
  auto partial = materialize(sample(), poisoned);
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().code, kContentChanged);
}

TEST(RunFolders, MaterializeChecksTheRevisionBeforeWritingAnything) {
  TempDir tmp;
  SkillRevision escaping = sample();
  // Joined to the run folder this would give run/../escaped, a sibling of the run folder, which is
  // why the last line looks for tmp/escaped.
  escaping.descriptor.content_hash = "../escaped";
  SkillRevision altered = sample();
  // File contents are held as base64. The replacement decodes properly but no longer agrees with
  // the recorded content hash.
  altered.files["scripts/run.sh"] = base64::encode("rm -rf /\n");
  for (const SkillRevision& revision : {escaping, altered}) {
    auto result = materialize(revision, tmp.path() / "run");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "skill_integrity_mismatch");
  }
  // The refusal must come before the run folder itself is created, not just before the files.
  EXPECT_FALSE(fs::exists(tmp.path() / "run"));
  EXPECT_FALSE(fs::exists(tmp.path() / "escaped"));
}

// Cleaning up is harmless to repeat or to call early: a missing root and a run without a folder
// both count as success. Other runs under the same root must survive every call.
TEST(RunFolders, CleanupRemovesOnlyTheRunsOwnFolder) {
  TempDir tmp;
  const fs::path root = tmp.path() / "skill-runtime";
  EXPECT_TRUE(cleanup_run(root, "run-1"));  // no root yet
  ASSERT_TRUE(materialize(sample(), run_directory(root, "run-1")));
  ASSERT_TRUE(materialize(sample(), run_directory(root, "run-2")));
  EXPECT_TRUE(cleanup_run(root, "run-3"));  // never materialized

  auto cleaned = cleanup_run(root, "run-1");
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  EXPECT_FALSE(fs::exists(run_directory(root, "run-1")));
  EXPECT_TRUE(fs::exists(run_directory(root, "run-2") / kHash / "SKILL.md"));

  // A link in place of the run folder is refused, and what it points to stays.
  fs::create_directory_symlink(run_directory(root, "run-2"), run_directory(root, "run-4"));
  auto linked = cleanup_run(root, "run-4");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, kSymlink);
  EXPECT_TRUE(fs::exists(run_directory(root, "run-2") / kHash / "SKILL.md"));

  // So is a root that is a link.
  fs::create_directory_symlink(root, tmp.path() / "linked-root");
  auto linked_root = cleanup_run(tmp.path() / "linked-root", "run-2");
  ASSERT_FALSE(linked_root);
  EXPECT_EQ(linked_root.error().code, kSymlink);
  EXPECT_TRUE(fs::exists(run_directory(root, "run-2") / kHash / "SKILL.md"));
}

// Opens the folder and lets read_tree fill the map from the descriptor, with an empty prefix so
// that keys are relative to this folder. The handle stays in scope during the walk, and an error
// from either step is returned as it is.
Result<FileMap> read_folder(const fs::path& folder) {
  KOVRA_TRY(handles::Fd dir, handles::open_directory(folder.string()));
  FileMap files;
  std::uint64_t total = 0;
  KOVRA_TRY_VOID(read_tree(dir.get(), "", files, total));
  return files;
}

// Limits are tested in pairs, the last accepted value and the first refused one. Every folder also
// holds a SKILL.md of 31 bytes, which counts towards both the file and the size limit.
TEST(RunFolders, ReadTreeKeepsThePackageRules) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder)> build;
    std::string_view code;  // empty: read
  };
  // Puts x.txt below the given number of folders named d, so nested(2) gives d/d/x.txt.
  const auto nested = [](std::size_t levels) {
    return [levels](const fs::path& f) {
      fs::path p = f;
      for (std::size_t i = 0; i < levels; ++i) p /= "d";
      write(p / "x.txt", "x");
    };
  };
  const Case cases[] = {
      {".git is passed over",
       [](const fs::path& f) {
         // Three hundred files would break the file limit and the link below would be refused, so
         // .git has to be skipped before counting or checking what it holds.
         for (int i = 0; i < 300; ++i) write(f / ".git/objects" / std::to_string(i), "x");
         fs::create_symlink("/etc/passwd", f / ".git/link");
       },
       ""},
      {"15 nested folders", nested(15), ""},
      {"16 nested folders", nested(16), kDirectoryDepth},
      {"200 files",
       [](const fs::path& f) {
         // Starting at 1 makes 199 files, and SKILL.md is the 200th.
         for (int i = 1; i < 200; ++i) write(f / std::to_string(i), "x");
       },
       ""},
      {"201 files",
       [](const fs::path& f) {
         for (int i = 1; i < 201; ++i) write(f / std::to_string(i), "x");
       },
       kPackageTooLarge},
      {"exactly the size", [](const fs::path& f) { write(f / "big.bin", std::string(kMaxPackageBytes - 31, 'x')); },
       ""},
      {"one byte over the size",
       [](const fs::path& f) { write(f / "big.bin", std::string(kMaxPackageBytes - 30, 'x')); }, kPackageTooLarge},
      {"link inside", [](const fs::path& f) { fs::create_symlink("SKILL.md", f / "alias.md"); }, kSymlink},
      {"pipe inside", [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0644), 0); }, kSpecialFile},
      {"colon in a name", [](const fs::path& f) { write(f / "a:b", "x"); }, kUnsafePath},
      {"backslash in a folder name", [](const fs::path& f) { write(f / "a\\b/c", "x"); }, kUnsafePath},
      {"name that is not UTF-8", [](const fs::path& f) { write(f / "bad\xff", "x"); }, kNonUtf8Path},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    TempDir tmp;
    // These 31 bytes are the ones subtracted in the size cases: big.bin at the limit minus 31
    // fills it exactly, and at minus 30 exceeds it by one.
    write(tmp.path() / "SKILL.md", std::string(31, 's'));
    test.build(tmp.path());
    auto files = read_folder(tmp.path());
    if (test.code.empty()) {
      ASSERT_TRUE(files) << files.error().message;
      EXPECT_EQ(files->at("SKILL.md"), std::string(31, 's'));
      EXPECT_FALSE(files->contains(".git/link"));
    } else {
      ASSERT_FALSE(files);
      EXPECT_EQ(files.error().code, test.code);
    }
  }
}

TEST(RunFolders, ReadTreeNamesFilesByTheirRelativePaths) {
  TempDir tmp;
  write(tmp.path() / "SKILL.md", "s");
  // Only .git is passed over; other names with a leading dot belong to the package.
  write(tmp.path() / ".hidden", "h");
  write(tmp.path() / "ref/deep/doc.md", "d");
  auto files = read_folder(tmp.path());
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(*files, (FileMap{{".hidden", "h"}, {"SKILL.md", "s"}, {"ref/deep/doc.md", "d"}}));
}

// Some file systems leave an entry's type out of the listing: the tree steps then ask for it, so a
// package reads, audits and cleans up as anywhere else, and a pipe is still refused.
TEST(RunFolders, FoldersWorkWhereTheListingGivesNoEntryTypes) {
  TempDir tmp;
  const fs::path package = tmp.path() / "package";
  write(package / "SKILL.md", "s");
  write(package / "ref/deep/doc.md", "d");
  const fs::path root = tmp.path() / "skill-runtime";
  // Declared after the temporary folder and so destroyed before it: the rest of the test runs
  // under it, while the final removal of the folder does not.
  kovra::testing::HiddenEntryTypes hidden;

  auto files = read_folder(package);
  ASSERT_TRUE(files) << files.error().message;
  EXPECT_EQ(*files, (FileMap{{"SKILL.md", "s"}, {"ref/deep/doc.md", "d"}}));

  const fs::path run = run_directory(root, "run-1");
  ASSERT_TRUE(materialize(sample(), run));
  // The second call walks the existing content folder, a different path from the first write.
  auto audited = materialize(sample(), run);
  ASSERT_TRUE(audited) << audited.error().message;

  auto cleaned = cleanup_run(root, "run-1");
  ASSERT_TRUE(cleaned) << cleaned.error().message;
  EXPECT_FALSE(fs::exists(run));

  ASSERT_EQ(::mkfifo((package / "pipe").c_str(), 0644), 0);
  auto piped = read_folder(package);
  ASSERT_FALSE(piped);
  EXPECT_EQ(piped.error().code, kSpecialFile);
}

}  // namespace
}  // namespace kovra::agent_skills::filesystem
