// Run start's project, folder and resume steps: the task folder named from the prompt stays one
// plain name, an archived project or a moved project folder refuses the run, and only an
// interrupted or failed run of the same conversation can be resumed.

#include <gtest/gtest.h>

#include "kovra/base/sha256.hpp"
#include "kovra/runtime/projects/project_folders.hpp"
#include "kovra/runtime/session/run_start_steps.hpp"
#include "kovra/tools_files/workspace.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::session {
namespace {

using store::testing::open_state;
using store::testing::TempDir;

// Checks the steps that decide whether and where a run may start, calling them directly on a state
// database where they need one. A prompt becomes a folder name, a stored project becomes a
// snapshot, and that snapshot's root goes into the grant once the folder on disk still has the
// recorded identity. The resume and account checks read the seeded runs, configurations and
// bindings of a conversation. Refusals are compared by message or by code, depending on which one
// the step sets.
TEST(RunStartSteps, TaskFolderIsOnePlainNameFromThePrompt) {
  // The tag is the first four hex digits of the hash of the seed passed to task_title, so the same
  // seed gives the same ending.
  const std::string tag = sha256_hex("seed").substr(0, 4);
  struct Case {
    std::string prompt;
    std::string name;
  };
  // Only the first line counts, and dots, slashes and a NUL part words, so "a..b ...c" gives "a b
  // c". At most ten words and 48 characters are kept before the tag: the eleventh word goes, and
  // 60 letters become 48. When nothing is left, the name is Kovra.
  const std::vector<Case> cases = {
      {"Plan: a trip to Hue?\nwith details", "Plan a trip to Hue " + tag},
      {"../../etc/passwd", "etc passwd " + tag},
      {"a..b ...c", "a b c " + tag},
      {"..", "Kovra " + tag},
      {std::string("a\0b", 3) + "/c", "a b c " + tag},
      {"   ", "Kovra " + tag},
      {"One two three four five six seven eight nine ten eleven",
       "One two three four five six seven eight nine ten " + tag},
      {std::string(60, 'x'), std::string(48, 'x') + " " + tag},
  };
  for (const auto& c : cases) {
    const auto path = task_title("/files", c.prompt, "seed");
    // An equal parent shows that the title added no further level and did not climb out of the
    // directory.
    EXPECT_EQ(path.parent_path(), std::filesystem::path("/files")) << c.prompt;
    EXPECT_EQ(path.filename().string(), c.name) << c.prompt;
  }
}

// The members are initialised in this order and the later two use dir, so it must stay first.
// Destruction runs backwards, so the store goes before its directory does.
struct ProjectWorld {
  TempDir dir;
  store::Store store = open_state(dir / "state.sqlite");
  std::filesystem::path root = dir / "project";

  ProjectWorld() { std::filesystem::create_directories(root); }

  // The asserts need a method that returns void, and a failed one leaves just this method, not the
  // test that called it. The lock taken here ends on return, and the test takes its own after both
  // projects are in.
  void add_project(const std::string& id, bool archived) {
    const std::string canonical = tools_files::identity::canonical_directory_path(root.string()).value();
    json::Object p;
    p["id"] = id;
    p["root"] = canonical;
    p["archived"] = archived;
    p["directory_identity"] = tools_files::identity::directory_identity(canonical).value();
    p["last_opened_at"] = "x";
    auto guard = lock_for_test(store);
    auto stmt = guard.connection().prepare("INSERT INTO projects(id,root,payload,search_name) VALUES(?1,?2,?3,?1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind_text(1, id));
    // Both projects share one folder on disk; the added id gives them different values in this
    // column, while the payload keeps the real root.
    ASSERT_TRUE(stmt->bind_text(2, canonical + id));
    ASSERT_TRUE(stmt->bind_text(3, json::to_string(json::Value(p))));
    ASSERT_TRUE(stmt->run());
  }
};

TEST(RunStartSteps, ProjectOfANewRun) {
  ProjectWorld world;
  world.add_project("live", false);
  world.add_project("old", true);
  auto guard = lock_for_test(world.store);
  auto live = project_for_run(guard, std::nullopt, std::string("live"));
  ASSERT_TRUE(live) << live.error().message;
  // The snapshot drops the time the project was last opened, which add_project stored, and gains a
  // hash.
  EXPECT_FALSE(live->as_object().contains("last_opened_at"));
  EXPECT_TRUE(live->as_object().contains("snapshot_hash"));
  // A run without a project is no error: the result holds a JSON null.
  auto none = project_for_run(guard, std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  auto archived = project_for_run(guard, std::nullopt, std::string("old"));
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().message, kProjectArchived);

  // The project's root becomes the grant's folder; the folder replaced by another refuses.
  protocol::Permissions grant;
  grant.mode = protocol::PermissionMode::supervised;
  ASSERT_TRUE(apply_root_to_permissions(grant, *live));
  EXPECT_EQ(grant.workspace, live->as_object().at("root").as_string().c_str());
  EXPECT_EQ(grant.shell, protocol::ShellAccess::sandbox);
  // Moved aside and replaced: the old folder still exists, so the new one is another folder.
  std::filesystem::rename(world.root, world.dir / "aside");
  std::filesystem::create_directories(world.root);
  // The grant, the snapshot and the path text are the same as in the call that passed, so only the
  // folder's identity can cause this refusal.
  auto moved = apply_root_to_permissions(grant, *live);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, projects::kProjectMoved);
}

TEST(RunStartSteps, ResumeOnlyAnInterruptedOrFailedRunOfTheConversation) {
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  auto guard = lock_for_test(store);
  // Conversation c owns an interrupted, a failed and a completed run; d owns one failed run, whose
  // status alone would allow a resume.
  ASSERT_TRUE(guard.connection().exec(
      "INSERT INTO conversations VALUES('c','t','x','x',NULL);"
      "INSERT INTO conversations VALUES('d','t','x','x',NULL);"
      "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) VALUES"
      "('cut','c','q1','f','interrupted','p','m','x'),('bad','c','q2','f','failed','p','m','x'),"
      "('done','c','q3','f','completed','p','m','x'),('other','d','q4','f','failed','p','m','x');"
      "INSERT INTO run_configurations(run_id,payload) VALUES('cut','{}'),('bad','{}'),('done','{}'),('other','{}');"));
  struct Case {
    std::optional<std::string> conversation;
    std::string run;
    std::string outcome;  // "" for accepted, else the code or sentence
  };
  // A run of another conversation and a run that doesn't exist get the same sentence as a
  // completed one, so the answer doesn't tell them apart.
  const std::vector<Case> cases = {
      {"c", "cut", ""},
      {"c", "bad", ""},
      {"c", "done", std::string(kResumeRefused)},
      {"c", "other", std::string(kResumeRefused)},
      {"c", "missing", std::string(kResumeRefused)},
      {std::nullopt, "cut", "resume_conversation_required"},
  };
  for (const auto& c : cases) {
    auto checked = check_resume(guard, c.conversation, c.run);
    if (c.outcome.empty()) {
      EXPECT_TRUE(checked) << c.run << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked) << c.run;
    // The refused runs are expected by their message and the missing conversation by its code, so
    // a match on either one counts.
    EXPECT_TRUE(checked.error().message == c.outcome || checked.error().code == c.outcome)
        << c.run << ": " << checked.error().code << " " << checked.error().message;
  }
}

TEST(RunStartSteps, ConversationOfAnotherAccountIsRefused) {
  struct Case {
    std::string name;
    std::string binding;  // the stored binding; empty for none
    std::string context;  // the latest run's cloud context
    bool ours;
  };
  // A null identity in the binding counts as this device, but a business in the binding doesn't,
  // even beside an empty identity. A business billed by the latest run is accepted, while an agent
  // or identity in that run's context refuses the conversation, even when the binding's own
  // identity is null.
  const std::vector<Case> cases = {
      {"bound on this device", R"({"identity":null,"execution_mode":"desktop"})", "{}", true},
      {"no binding, run billed to a business", "", R"({"billing_business_id":7})", true},
      {"bound to an identity", R"({"identity":"acct-1","execution_mode":"desktop"})", "{}", false},
      {"bound to a business", R"({"identity":"","business_id":3})", "{}", false},
      {"latest run under an agent", "", R"({"agent_id":"a"})", false},
      {"latest run under an identity", R"({"identity":null})", R"({"identity":"acct-1"})", false},
  };
  for (const auto& c : cases) {
    // Every case inserts the same conversation and run ids, so each needs a database of its own.
    TempDir dir;
    auto store = open_state(dir / "state.sqlite");
    auto guard = lock_for_test(store);
    std::string sql =
        "INSERT INTO conversations VALUES('c','t','x','x',NULL);"
        "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at) "
        "VALUES('r','c','q','f','completed','p','m','x');"
        "INSERT INTO run_configurations(run_id,payload) VALUES('r','{\"cloud_context\":" + c.context + "}');";
    // No row is written for an empty binding, so those cases test a missing binding and not a
    // blank one. The JSON is placed between single quotes in the SQL, so a case's text must not
    // contain one.
    if (!c.binding.empty()) sql += "INSERT INTO conversation_bindings VALUES('c','" + c.binding + "');";
    ASSERT_TRUE(guard.connection().exec(sql)) << c.name;
    auto checked = check_conversation_account(guard, "c", desktop_binding());
    EXPECT_EQ(checked.has_value(), c.ours) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kOtherAccount) << c.name;
    }
  }
}

}  // namespace
}  // namespace kovra::runtime::session
