// Task grant checks: the rules in their order with their sentences, attachments checked on disk,
// and the effective form of a full-access grant.

#include <gtest/gtest.h>

#include <fstream>

#include "kovra/runtime/protocol/permission_checks.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::protocol {
namespace {

// Builds grants, runs them through validate_permissions and compares the sentence that comes back.
// The first test puts a real file, folder and link on disk, then lets every table row make one
// change to a copy of a valid grant. The second checks what effective_permissions makes of a
// full-access grant, and that a scoped one comes back equal.
TEST(PermissionChecks, RulesInOrder) {
  store::testing::TempDir dir;
  const std::string file = (dir / "note.txt").string();
  std::ofstream(file) << "x";
  std::filesystem::create_directories(dir / "folder");
  // The link resolves to a real file, so its row is refused for going through a link and not for a
  // missing target.
  std::filesystem::create_symlink(file, dir / "link.txt");
  const std::string folder = (dir / "folder").string();

  // This grant must pass unchanged, which the first row proves. Otherwise a refusal further down
  // could come from the base instead of the row's change.
  Permissions base;
  base.version = 3;
  base.revision = 1;
  base.mode = PermissionMode::supervised;
  struct Case {
    std::string name;
    std::function<void(Permissions&)> change;
    std::string sentence;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"plain grant", [](auto&) {}, ""},
      {"old version", [](auto& p) { p.version = 2; }, "Cần cấp quyền phiên bản 3 cho tác vụ này."},
      {"too many origins", [](auto& p) { p.origins.assign(33, "https://a.example"); }, "Phạm vi quyền quá lớn."},
      // The count is judged before any attachment, even an invalid first one.
      {"21 attachments", [](auto& p) { p.attachments.assign(21, Attachment{"", "", "x"}); },
       "Tối đa 20 tệp hoặc thư mục."},
      {"relative attachment", [](auto& p) { p.attachments = {Attachment{"note.txt", "n", "file"}}; },
       "Tệp đính kèm không hợp lệ."},
      {"odd kind", [&](auto& p) { p.attachments = {Attachment{file, "n", "link"}}; }, "Loại tài nguyên không hợp lệ."},
      {"file through a link", [&](auto& p) { p.attachments = {Attachment{(dir / "link.txt").string(), "n", "file"}}; },
       "Tài nguyên đã đổi vị trí; vui lòng đính kèm lại."},
      {"folder given as file", [&](auto& p) { p.attachments = {Attachment{folder, "f", "file"}}; },
       "Tài nguyên đã thay đổi; vui lòng đính kèm lại."},
      {"folder with a trailing slash", [&](auto& p) { p.attachments = {Attachment{folder + "/", "f", "directory"}}; }, ""},
      {"relative workspace", [](auto& p) { p.workspace = "work"; }, "Chọn đường dẫn dự án đầy đủ."},
      {"working directory alone", [](auto& p) { p.working_directory = "/w"; }, "Thư mục làm việc cần phạm vi file."},
      {"shell without a folder", [](auto& p) { p.shell = ShellAccess::sandbox; }, "Chọn dự án trước khi bật shell."},
      {"origin with a path", [](auto& p) { p.origins = {"https://example.com/a"}; },
       "Nhập origin đầy đủ, ví dụ https://example.com."},
      {"origin with a user", [](auto& p) { p.origins = {"https://u@example.com"}; },
       "Nhập origin đầy đủ, ví dụ https://example.com."},
      {"file scheme", [](auto& p) { p.origins = {"file://host"}; }, "Nhập origin đầy đủ, ví dụ https://example.com."},
      {"origin with a port", [](auto& p) { p.origins = {"http://localhost:8080"}; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps changes apart: version 2 from the second row would otherwise give
    // its sentence to the rows after it.
    auto grant = base;
    c.change(grant);
    auto checked = validate_permissions(grant);
    if (c.sentence.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message;
    } else {
      // Stops here if the grant was accepted, because the next line reads an error that would not
      // exist.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().message, c.sentence) << c.name;
    }
  }
}

TEST(PermissionChecks, FullAccessReachesTheWholeDevice) {
  Permissions grant;
  grant.mode = PermissionMode::full_access;
  grant.workspace = "/w";
  const auto full = effective_permissions(grant);
  EXPECT_EQ(full.workspace, "/");
  // The chosen folder is not lost when the workspace widens to "/": "/w" moves into the working
  // directory.
  EXPECT_EQ(full.working_directory, "/w");
  EXPECT_EQ(full.shell, ShellAccess::host);
  EXPECT_TRUE(full.network && full.desktop && full.temporary_input_source);
  // Only the mode changes here, so the widening above depends on the mode and not on the
  // workspace.
  grant.mode = PermissionMode::scoped;
  EXPECT_EQ(effective_permissions(grant), grant);
}

}  // namespace
}  // namespace kovra::runtime::protocol
