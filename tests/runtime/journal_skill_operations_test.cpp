// Skill tool calls through the run journal on an encrypted state database: a load is completed
// with the folders its files were written to, beside the database.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/agent_skills/filesystem.hpp"
#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/agent_skills/run_snapshots.hpp"
#include "runtime/journal_test_support.hpp"

namespace kovra::runtime::journal {
namespace {

using namespace kovra::runtime::journal::testing;
namespace fs = std::filesystem;
namespace skills = agent_skills::sqlite;

// Builds the revision from files in memory. The same name gives the same files and so the same
// content hash, which lets the test work out folder names by calling this again instead of reading
// the database.
agent_skills::SkillRevision installed_skill(const std::string& name) {
  return agent_skills::SkillRevision::from_files(
             "local", name, "",
             {{"SKILL.md", "---\nname: " + name + "\ndescription: The " + name + " skill.\n---\nDo it.\n"},
              {"scripts/run.sh", "echo hi\n"}})
      .value();
}

TEST(JournalSkillOperations, LoadNamesTheFoldersBesideTheDatabase) {
  JournalFixture fx;
  {
    auto guard = lock_for_test(*fx.db->store);
    auto& db = guard.connection();
    // The order matters: the tables must exist before anything is installed, and the skills must
    // be installed before the run is bound to them.
    ASSERT_TRUE(skills::initialize(db));
    for (const char* name : {"alpha", "beta"}) ASSERT_TRUE(skills::install(db, "desktop", installed_skill(name)));
    const std::vector<std::string> none;
    // The selection is empty, yet both skills can be loaded and listed below, so an empty
    // selection does not mean a run without skills.
    ASSERT_TRUE(skills::bind_selected(db, "desktop", "run-1", none, std::nullopt));
  }
  const fs::path run_folder = agent_skills::filesystem::run_directory(fx.dir / "skill-runtime", "run-1");
  const std::string alpha = installed_skill("alpha").descriptor.content_hash;
  const std::string beta = installed_skill("beta").descriptor.content_hash;
  const auto no_check = ports::SkillBudgetCheck();

  auto first = fx.run(fx.journal->run_skill_tool("run-1", "call-1", "skill_load",
                                                 json::parse(R"({"skill_id":"local:alpha"})").value(), no_check));
  ASSERT_TRUE(first) << first.error().message;
  // A skill's folder is named by its content hash under the run's folder, not by its name, so two
  // revisions of a skill would not share one.
  EXPECT_EQ(first->at("sandbox_resource_root"), json::Value((run_folder / alpha).string()));
  EXPECT_EQ(first->at("host_resource_roots"), json::Value(json::Array{(run_folder / alpha).string()}));
  EXPECT_EQ(first->at("loaded"), true);
  // The answer must not merely name the folder: the files have to be on disk, including those in
  // subfolders.
  EXPECT_TRUE(fs::exists(run_folder / alpha / "scripts/run.sh"));

  auto second = fx.run(fx.journal->run_skill_tool("run-1", "call-2", "skill_load",
                                                  json::parse(R"({"skill_id":"local:beta"})").value(), no_check));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->at("sandbox_resource_root"), json::Value((run_folder / beta).string()));
  // The sandbox root names just the skill loaded by this call, while the host roots also keep
  // alpha from call-1.
  EXPECT_EQ(second->at("host_resource_roots"),
            json::Value(json::Array{(run_folder / alpha).string(), (run_folder / beta).string()}));

  // Other operations answer as the skills library does.
  auto page = fx.run(fx.journal->run_skill_tool("run-1", "call-3", "skill_list", json::parse("{}").value(), no_check));
  ASSERT_TRUE(page) << page.error().message;
  // The folders are added to the answer of a load only, so a list must carry neither key.
  EXPECT_FALSE(page->as_object().contains("sandbox_resource_root"));
  EXPECT_FALSE(page->as_object().contains("host_resource_roots"));
  EXPECT_EQ(page->at("items").as_array().size(), 2u);

  auto unknown = fx.run(fx.journal->run_skill_tool("run-1", "call-4", "skill_load",
                                                   json::parse(R"({"skill_id":"local:gamma"})").value(), no_check));
  ASSERT_FALSE(unknown);
  // A skill the run does not have gives a coded error, not an answer whose loaded is false.
  EXPECT_EQ(unknown.error().code, "skill_unavailable");
}

}  // namespace
}  // namespace kovra::runtime::journal
