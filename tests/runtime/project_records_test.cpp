// The project rows' failures keep their meaning: only another project holding the root is
// `project_folder_taken` and only a missing row `project_not_found`; anything else fails with its
// own text. And the workspace identity is read in exactly its four UUID forms.

#include <gtest/gtest.h>

#include "kovra/runtime/rpc/envelope.hpp"
#include "kovra/runtime/store/project_records.hpp"
#include "kovra/runtime/store/projects.hpp"
#include "kovra/runtime/store/workspace.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using testing::open_state;
using testing::TempDir;

json::Value record(std::string_view id, std::string_view root) {
  return json::Object{{"id", id}, {"name", "Alpha"}, {"root", root}, {"revision", 1}};
}

TEST(ProjectRecords, FailuresAreNamedOnlyForWhatTheyMean) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  auto guard = lock_for_test(store);
  ASSERT_TRUE(save_project(guard, record("p1", "/a")));
  ASSERT_TRUE(save_project(guard, record("p2", "/b")));

  auto taken = save_project(guard, record("p2", "/a"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().code, "project_folder_taken");
  auto missing = project_by_id(guard, "p3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "project_not_found");

  // A write refused for another reason, and a read of a broken table, say what went wrong.
  ASSERT_TRUE(guard.connection().exec(
      "CREATE TRIGGER projects_full BEFORE UPDATE ON projects BEGIN SELECT RAISE(ABORT,'database or disk is full'); "
      "END;"));
  auto full = save_project(guard, record("p2", "/c"));
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().code, "project_folder_taken");
  EXPECT_NE(full.error().message.find("disk is full"), std::string::npos);
  ASSERT_TRUE(guard.connection().exec("ALTER TABLE projects RENAME TO projects_gone"));
  auto broken = project_by_id(guard, "p1");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().code, "project_not_found");
}

TEST(ProjectRecords, WorkspaceIdentityReadsInItsFourFormsOnly) {
  struct Case {
    std::string identity;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"workspace:1B4E28BA2FA111D2883F0016D3CCA427", true},
      {"workspace:{1b4e28ba-2fa1-11d2-883f-0016d3cca427}", true},
      {"workspace:URN:uuid:1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
      {"workspace:", false},
      {"workspace", false},
      {"Workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca427", false},
      {"workspace:{1b4e28ba2fa111d2883f0016d3cca427}", false},
      {"workspace:urn:uuid:1b4e28ba2fa111d2883f0016d3cca427", false},
      {"workspace:1b4e28ba-2fa1-11d2-883f-0016d3cca42g", false},
      {"workspace: 1b4e28ba-2fa1-11d2-883f-0016d3cca427", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identity);
    TempDir dir;
    auto store = open_state(dir / "state.sqlite");
    auto guard = lock_for_test(store);
    auto prepared = workspace::prepare(guard, c.identity, false, nullptr);
    EXPECT_EQ(static_cast<bool>(prepared), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(prepared.error().message, workspace::kInvalidIdentity);
      EXPECT_EQ(*guard.metadata("local_workspace"), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::store
