// Attachments are read where they are, and only read.

#include "tools-files/fixture.hpp"
#include "kovra/tools_files/attachment.hpp"

namespace kovra::tools_files::testing {
namespace {

class Attachments : public Scratch {};

TEST_F(Attachments, Decisions) {
  put(root_ / "Report.txt", "report\n");
  put(root_ / "Other.txt", "other\n");
  put(root_ / "docs" / "notes" / "n.txt", "note\n");
  fs::create_symlink(outside_, root_ / "docs" / "escape");
  const std::vector<Attachment> grant = {
      {(root_ / "Report.txt").string(), "Report.txt", "file"},
      {(root_ / "docs").string(), "docs", "directory"},
      {root_.string(), "root", "directory"},
  };
  struct Case {
    std::string tool;
    std::string path;
    std::string expected;  // "none", "<workspace root>|<path>" or the refusal
  };
  const std::string docs = (root_ / "docs").string();
  const std::vector<Case> cases = {
      {"read", "Report.txt", "none"},
      {"read", (root_ / "Report.txt").string(), root_.string() + "|Report.txt"},
      {"list", (root_ / "Report.txt").string(), std::string(text::kAttachmentFileOnlyRead)},
      {"read", (root_ / "Other.txt").string(), root_.string() + "|Other.txt"},  // the root attachment covers it
      {"search", docs + "/notes", docs + "|notes"},
      {"list", docs, docs + "|."},
      {"write", docs + "/notes/n.txt", std::string(text::kAttachmentReadOnly)},
      {"read", docs + "/escape/secret.txt", std::string(text::kAttachmentEscaped)},
      {"read", (outside_ / "secret.txt").string(), "none"},
  };
  for (const auto& c : cases) {
    auto out = attachment_workspace(grant, c.tool, args(json::to_string(json::Value{{"path", c.path}})));
    std::string got;
    if (!out) {
      got = out.error().message;
    } else if (!*out) {
      got = "none";
    } else {
      got = (*out)->workspace.root + "|" + std::string((*out)->arguments.at("path").as_string());
    }
    EXPECT_EQ(got, c.expected) << c.tool << " " << c.path;
  }
  auto whole = attachment_workspace({{"/", "disk", "directory"}}, "list", args(R"({"path":"/"})"));
  ASSERT_TRUE(whole && *whole);
  EXPECT_TRUE((*whole)->workspace.full_access);
}

}  // namespace
}  // namespace kovra::tools_files::testing
