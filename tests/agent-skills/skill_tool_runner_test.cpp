/*
 * Runs skill tool calls against an in-memory database and prepares skill folders on disk. Skills
 * are installed in a scope and a run is bound to them before any call. Loading sets the active
 * flag in skill_snapshots, which a later read depends on, and a successful call stores its answer
 * in skill_operations under the request id. The tests check both tables after success, replay,
 * failure and withdrawn access.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kovra/agent_skills/run_materialization.hpp"
#include "kovra/agent_skills/skill_tool_operations.hpp"
#include "kovra/agent_skills/skill_tool_runner.hpp"
#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/base/uuid.hpp"

namespace kovra::agent_skills::sqlite {
namespace {

namespace fs = std::filesystem;

// Equal arguments give equal content, so the tests call this again to get an installed skill's
// hash or expected answer. The notes file holds three characters, which makes an offset of 4 too
// large.
SkillRevision runner_skill(const std::string& name, std::string body = "Do it.\n") {
  return SkillRevision::from_files(
             "local", name, "",
             {{"SKILL.md", "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\n" + body},
              {"ref/notes.md", "ééé"}})
      .value();
}

json::Value input(const char* text) { return json::parse(text).value(); }

std::int64_t count(Connection& db, const std::string& sql) { return db.query_int64(sql).value(); }

// A fresh database for each test, with alpha and beta installed and run-1 bound. The steps in the
// constructor must keep their order, since binding looks for skills that are already installed.
struct Skills {
  Connection db = Connection::open(":memory:").value();

  Skills() {
    EXPECT_TRUE(initialize(db));
    for (const char* name : {"alpha", "beta"}) EXPECT_TRUE(install(db, "desktop", runner_skill(name)));
    // Nothing is selected, so no skill starts active, yet both remain available for the run to
    // load.
    const std::vector<std::string> none;
    EXPECT_TRUE(bind_selected(db, "desktop", "run-1", none, std::nullopt));
  }

  // An empty fit check means that a load goes ahead without asking.
  Result<json::Value> call(std::string_view request, std::string_view operation, const char* arguments,
                           const FitCheck& fit = {}) {
    return execute(db, "run-1", request, operation, input(arguments), fit);
  }
  // Reads the flag from the table itself, because a replayed answer would not show whether the
  // state changed.
  bool active(std::string_view id) {
    return count(db, "SELECT active FROM skill_snapshots WHERE run='run-1' AND id='" + std::string(id) + "'") == 1;
  }
};

TEST(SkillToolRunner, LoadReadUnloadAndReplay) {
  Skills s;
  auto loaded = s.call("r1", kSkillLoad, R"({"skill_id":"local:alpha"})");
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The expected value comes from a rebuilt revision, so this also shows that passing through the
  // database leaves the content unchanged.
  EXPECT_EQ(*loaded, operations::loaded("local:alpha", runner_skill("alpha")).value());
  EXPECT_TRUE(s.active("local:alpha"));

  auto read = s.call("r2", kSkillRead, R"({"skill_id":"local:alpha","path":"ref/notes.md","limit":1})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->at("text"), "é");

  auto unloaded = s.call("r3", kSkillUnload, R"({"skill_id":"local:alpha"})");
  ASSERT_TRUE(unloaded);
  EXPECT_FALSE(s.active("local:alpha"));

  // The first answer stands for its request, even after the run changed; the flag is not set again.
  auto replay = s.call("r1", kSkillLoad, R"({"skill_id":"local:alpha"})");
  ASSERT_TRUE(replay);
  EXPECT_EQ(*replay, *loaded);
  EXPECT_FALSE(s.active("local:alpha"));

  struct Changed {
    const char* operation;
    const char* arguments;
  };
  // Each entry reuses a finished request id with a different payload: another skill, another
  // operation, and finally the same read with its members in another order. The last one is
  // refused too, as member order is part of the fingerprint.
  for (const Changed& c : {Changed{"skill_load", R"({"skill_id":"local:beta"})"},
                           Changed{"skill_unload", R"({"skill_id":"local:alpha"})"},
                           Changed{"skill_read", R"({"path":"ref/notes.md","skill_id":"local:alpha","limit":1})"}}) {
    const char* request = std::string_view(c.operation) == "skill_read" ? "r2" : "r1";
    auto changed = s.call(request, c.operation, c.arguments);
    ASSERT_FALSE(changed) << c.arguments;
    EXPECT_EQ(changed.error().code, kRequestPayloadChanged);
  }
  // One row each for r1, r2 and r3; neither the replay nor the refused changes added any.
  EXPECT_EQ(count(s.db, "SELECT COUNT(*) FROM skill_operations"), 3);
}

TEST(SkillToolRunner, FailuresLeaveNoTrace) {
  struct Case {
    const char* run;
    const char* operation;
    const char* arguments;
    std::string_view code;
  };
  // Load and unload report an unknown or absent id as unavailable, while read gives the same
  // not-loaded code for a skill that is unknown and for one that is merely inactive. The path and
  // offset are looked at only for an active skill.
  const Case cases[] = {
      {"run-0", "skill_bogus", "{}", kRunUnbound},  // the binding is looked at before the name
      {"run-1", "skill_bogus", "{}", kUnknownOperation},
      {"run-1", "skill_load", R"({"skill_id":"local:gamma"})", "skill_unavailable"},
      {"run-1", "skill_load", "{}", "skill_unavailable"},
      {"run-1", "skill_unload", R"({"skill_id":"local:gamma"})", "skill_unavailable"},
      {"run-1", "skill_read", R"({"skill_id":"local:beta","path":"SKILL.md"})", "skill_not_loaded"},
      {"run-1", "skill_read", R"({"skill_id":"local:gamma","path":"SKILL.md"})", "skill_not_loaded"},
      {"run-1", "skill_read", R"({"skill_id":"local:alpha"})", "skill_resource_required"},
      {"run-1", "skill_read", R"({"skill_id":"local:alpha","path":"none.md"})", "skill_resource_unavailable"},
      {"run-1", "skill_read", R"({"skill_id":"local:alpha","path":"ref/notes.md","offset":4})", "skill_offset_invalid"},
  };
  Skills s;
  // Alpha must be active for the last three rows to reach the resource checks; beta stays inactive
  // for its own row.
  ASSERT_TRUE(s.call("load", kSkillLoad, R"({"skill_id":"local:alpha"})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + c.arguments);
    // All rows share one request id, which works only because a failure stores nothing. A stored
    // row would turn the next case into a changed payload.
    auto result = execute(s.db, c.run, "failing", c.operation, input(c.arguments), {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(count(s.db, "SELECT COUNT(*) FROM skill_operations WHERE request='failing'"), 0);
  }
  // The message lists the ids this run can use, so the caller can correct the call.
  auto unavailable = s.call("x", kSkillLoad, R"({"skill_id":"local:gamma"})");
  EXPECT_EQ(unavailable.error().message,
            "No skill \"local:gamma\" in this run. Use one of these skill_id values: local:alpha, local:beta.");
}

TEST(SkillToolRunner, LoadAsksTheFitCheckWithTheContextItWouldGive) {
  Skills s;
  std::string seen;
  // Keeps a copy of the text, since the view is only known to be valid during the call.
  const FitCheck refuse = [&](std::string_view text) -> Result<void> {
    seen = text;
    return Error::coded("skill_budget_exceeded");
  };
  auto refused = s.call("r1", kSkillLoad, R"({"skill_id":"local:beta"})", refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "skill_budget_exceeded");
  // The check receives the same text that context returns for the skill, before the skill is
  // active.
  EXPECT_EQ(seen, context(s.db, "run-1", "local:beta").value());
  // The instructions arrive as JSON, so the newline shows up as a backslash and an n.
  EXPECT_NE(seen.find("\"instructions\":\"Do it.\\n\""), std::string::npos);
  EXPECT_FALSE(s.active("local:beta"));
  EXPECT_EQ(count(s.db, "SELECT COUNT(*) FROM skill_operations"), 0);

  const FitCheck pass = [](std::string_view) -> Result<void> { return ok(); };
  // The refused load left no row, so the same request id can be tried again and now succeeds.
  ASSERT_TRUE(s.call("r1", kSkillLoad, R"({"skill_id":"local:beta"})", pass));
  EXPECT_TRUE(s.active("local:beta"));
}

TEST(SkillToolRunner, ListAndRevokedAccess) {
  Skills s;
  auto page = s.call("l1", kSkillList, R"({"limit":1})");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->at("items").as_array().size(), 1u);
  EXPECT_EQ(page->at("next_cursor"), "local:alpha");

  ASSERT_TRUE(s.call("load", kSkillLoad, R"({"skill_id":"local:alpha"})"));
  // Withdraws the source that both of the run's skills come from, after the listing was answered
  // and stored.
  ASSERT_TRUE(revoke_source(s.db, "desktop", "local"));
  // Access is checked before the replay: a withdrawn run gets nothing, not even a stored answer.
  auto replay = s.call("l1", kSkillList, R"({"limit":1})");
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().code, kAccessRevoked);
}

// Adds a folder root that is only named here and not created, so a test can tell whether preparing
// wrote anything. The destructor also copes with a root that never came to exist, as remove_all
// does not treat that as an error.
struct Folders : Skills {
  fs::path root = fs::temp_directory_path() / ("skill-runtime-" + uuid::v4());
  ~Folders() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Preparing does not run the tool: it writes folders and leaves the active flags alone.
  Result<FolderList> prepare(std::string_view run, std::string_view tool, const char* arguments) {
    return prepare_materialization(db, run, tool, input(arguments), root);
  }
};

TEST(SkillToolRunner, PrepareWritesActiveSkillsAndTheRequestedOne) {
  Folders f;
  // Folders are laid out by run and then by content hash, not by skill name.
  const fs::path run_folder = filesystem::run_directory(f.root, "run-1");
  const std::string alpha = runner_skill("alpha").descriptor.content_hash;
  const std::string beta = runner_skill("beta").descriptor.content_hash;

  // Tools other than load need no folders for a run without bound skills, so even an unknown run
  // and null arguments give an empty list and not an error.
  for (const char* tool : {"skill_list", "skill_read", "shell"}) {
    auto nothing = f.prepare("no-such-run", tool, "null");
    ASSERT_TRUE(nothing) << tool;
    EXPECT_TRUE(nothing->empty());
  }
  EXPECT_FALSE(fs::exists(f.root));

  // Alpha is not active yet; it is included because this call asks for it.
  auto first = f.prepare("run-1", kSkillLoad, R"({"skill_id":"local:alpha"})");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (FolderList{run_folder / alpha}));
  ASSERT_TRUE(f.call("load", kSkillLoad, R"({"skill_id":"local:alpha"})"));

  // Alpha now comes from the active set and beta from the request.
  auto second = f.prepare("run-1", kSkillLoad, R"({"skill_id":"local:beta"})");
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, (FolderList{run_folder / alpha, run_folder / beta}));
  EXPECT_TRUE(fs::exists(run_folder / beta / "ref/notes.md"));

  // A requested skill that is already active is listed once. Beta is gone again, since preparing
  // it did not activate it.
  auto again = f.prepare("run-1", kSkillLoad, R"({"skill_id":"local:alpha"})");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (FolderList{run_folder / alpha}));

  struct Refused {
    const char* arguments;
    std::string_view code;
  };
  // Arguments that are null, an id of the wrong type and an unknown id all end in the same code.
  for (const Refused& r : {Refused{"null", "skill_unavailable"}, Refused{R"({"skill_id":3})", "skill_unavailable"},
                           Refused{R"({"skill_id":"local:gamma"})", "skill_unavailable"}}) {
    auto refused = f.prepare("run-1", kSkillLoad, r.arguments);
    ASSERT_FALSE(refused) << r.arguments;
    EXPECT_EQ(refused.error().code, r.code);
  }

  ASSERT_TRUE(revoke_source(f.db, "desktop", "local"));
  // The folders are already on disk from the steps above, but access is checked again and the call
  // fails.
  auto revoked = materialize_active(f.db, "run-1", f.root);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().code, kAccessRevoked);
}

}  // namespace
}  // namespace kovra::agent_skills::sqlite
