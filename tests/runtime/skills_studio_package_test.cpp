/*
 * Writes small skill packages into a temporary install folder, reads them back as skill revisions,
 * and compares the result or the exact error text shown to the user. The fixture keeps two views
 * of a package, the files on disk and a map of path to SHA-256 digest, and each read is given
 * both. Refusal tests make the two views disagree or put a bad path or link in them. The remaining
 * tests need no folder: one maps error codes to sentences, the other builds the skill whose texts
 * are embedded in the program.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/sqlite_test_support.hpp"
#include "kovra/base/sha256.hpp"
#include "kovra/runtime/skills/create_studio.hpp"
#include "kovra/runtime/studios/skill_package_errors.hpp"
#include "kovra/runtime/studios/studio_skills.hpp"

namespace kovra::runtime::skills {
namespace {

using kovra::testing::TempDir;
using kovra::testing::write_file;

TEST(PackageErrorSentence, CodesAndOtherTexts) {
  const std::string frontmatter =
      "SKILL.md phải mở đầu bằng phần khai báo giữa hai dòng `---`, có `name` và `description`.";
  const std::string strings = "`compatibility` phải là chuỗi, `metadata` chỉ chứa chuỗi.";
  struct Case {
    std::string text;
    std::string sentence;
  };
  // Several codes share one sentence, such as the three about the declaration block. The last two
  // rows have no sentence of their own, so the text itself is quoted in brackets, whether it is a
  // code or a parser's message.
  const std::vector<Case> cases = {
      {"skill_invalid_name", "`name` chỉ gồm chữ thường, chữ số và dấu gạch ngang, tối đa 64 ký tự."},
      {"skill_invalid_metadata", strings},
      {"skill_invalid_compatibility", strings},
      {"skill_package_too_large", "vượt giới hạn 10 MB hoặc 200 tệp."},
      {"skill_missing_frontmatter", frontmatter},
      {"skill_invalid_frontmatter", frontmatter},
      {"skill_unterminated_frontmatter", frontmatter},
      {"skill_frontmatter_too_large", "phần khai báo vượt 64 KB."},
      {"skill_invalid_description_or_body", "cần `description` (tối đa 1024 ký tự) và phần hướng dẫn sau khai báo."},
      {"skill_missing_entrypoint", "không hợp lệ (skill_missing_entrypoint)."},
      {"did not find expected key", "không hợp lệ (did not find expected key)."},
  };
  for (const auto& c : cases) EXPECT_EQ(studios::package_error_sentence(c.text), c.sentence) << c.text;
}

class StudioSkill : public ::testing::Test {
 protected:
  // Writes a package file and records its digest.
  void add(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories((dir.path() / path).parent_path());
    write_file(dir.path() / path, bytes);
    // The digest is of the bytes passed in, not of the file, so a later direct write to the same
    // path leaves a stale digest behind.
    integrity[path] = sha256_hex(bytes);
  }
  Result<agent_skills::SkillRevision> read(std::string_view entry) {
    return studios::studio_skill_revision(entry, integrity, dir.path(), "studio-i1", "1.2.0");
  }
  static std::string skill_md(const std::string& name) {
    return "---\nname: " + name + "\ndescription: Helps.\n---\nSteps.\n";
  }

  TempDir dir;
  studios::IntegrityMap integrity;
};

TEST_F(StudioSkill, ReadsTheFilesUnderTheEntry) {
  add("skills/orders/SKILL.md", skill_md("orders"));
  add("skills/orders/ref/a.md", "A");
  // This folder's name starts with "skills/orders" too, so matching the entry as a bare string
  // prefix would pull its file into the result.
  add("skills/orders-extra/SKILL.md", skill_md("orders-extra"));
  add("studio.json", "{}");
  auto r = read("skills/orders");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->descriptor.id, "studio-i1:orders");
  EXPECT_EQ(r->descriptor.revision, "1.2.0");
  std::vector<std::string> paths;
  for (const auto& [path, text] : r->files) paths.push_back(path);
  // Paths are relative to the entry: "skills/orders/ref/a.md" comes back as "ref/a.md".
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "ref/a.md"}));

  add("top/SKILL.md", skill_md("top"));
  EXPECT_TRUE(read("top"));
}

TEST_F(StudioSkill, Refusals) {
  add("skills/orders/SKILL.md", skill_md("orders"));
  add("skills/named/SKILL.md", skill_md("other"));
  add("skills/bad/SKILL.md", "no front matter");
  add("skills/changed/SKILL.md", skill_md("changed"));
  // Written past add(), so the map still holds the digest of the shorter text.
  write_file(dir.path() / "skills/changed/SKILL.md", skill_md("changed") + "more");
  integrity["skills/gone/SKILL.md"] = sha256_hex("");
  // Below the entry this path is "../../outside", which climbs out of the skill's folder. No such
  // file is written, yet the expected error is about the path, not a missing file.
  integrity["skills/esc/../../outside"] = sha256_hex("");
  struct Case {
    std::string entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"skills/named", "Skill skills/named: `name` trong SKILL.md phải là named, trùng tên thư mục."},
      {"skills/empty", "Skill skills/empty: không hợp lệ (skill_missing_entrypoint)."},
      {"skills/bad",
       "Skill skills/bad: SKILL.md phải mở đầu bằng phần khai báo giữa hai dòng `---`, có `name` và `description`."},
      {"skills/changed", "Tệp skills/changed/SKILL.md của gói đã bị đổi sau khi cài."},
      {"skills/gone", "No such file or directory (os error 2)"},
      {"skills/esc", "Skill skills/esc: không hợp lệ (skill_unsafe_path)."},
  };
  for (const auto& c : cases) {
    auto r = read(c.entry);
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error().message, c.message);
  }

  // A link in a file's place is not followed out of the install folder.
  TempDir outside;
  write_file(outside.path() / "SKILL.md", skill_md("linked"));
  std::filesystem::create_directories(dir.path() / "skills/linked");
  std::filesystem::create_symlink(outside.path() / "SKILL.md", dir.path() / "skills/linked/SKILL.md");
  // The digest matches the link's target, so following the link would pass the integrity check;
  // the refusal has to come from the link itself.
  integrity["skills/linked/SKILL.md"] = sha256_hex(skill_md("linked"));
  auto linked = read("skills/linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().code, "io");
}

TEST(CreateStudioSkill, BuildsFromItsEmbeddedTexts) {
  auto r = create_studio_skill();
  ASSERT_TRUE(r) << r.error().message;
  const auto& d = r->descriptor;
  EXPECT_EQ(d.id, "builtin:create-studio");
  EXPECT_EQ(d.name, "create-studio");
  // Pinned literally, so a change of the skill's revision must be made here as well.
  EXPECT_EQ(d.revision, "0.5.0-beta.13");
  EXPECT_EQ(d.description,
            "Build or change the Kovra Studio in this project folder (a small app with its own data, a TypeScript "
            "core and a page). Use whenever the task is to make, change or fix this Studio.");
  EXPECT_EQ(d.required_capabilities, std::vector<std::string>{"studio_draft"});
  std::vector<std::string> paths;
  for (const auto& [path, text] : r->files) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"SKILL.md", "connections.md"}));
  EXPECT_TRUE(r->validate());
  // Ties the two embedded texts together: the body has to mention the second file by name.
  EXPECT_NE(r->body()->find("connections.md"), std::string::npos);
}

}  // namespace
}  // namespace kovra::runtime::skills
