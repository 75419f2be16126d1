// Run records outside the journal: the agent limits read from settings, the attachments a run
// starts with, and the few configuration and folder records.

#include <fstream>

#include <gtest/gtest.h>

#include "kovra/runtime/run_host/run_records.hpp"
#include "kovra/runtime/store/run_configurations.hpp"
#include "runtime/model_port_support.hpp"

namespace kovra::runtime::run_host {
namespace {

namespace fs = std::filesystem;
using model_port::testing::seed_run;
using store::testing::open_state;
using store::testing::rows_of;
using store::testing::TempDir;

// Each row stores one text, or none, and reads it back with a default of 20 and an upper bound of
// 100. A number outside the range is moved to the nearest bound, while text that gives no usable
// number falls back to the default.
TEST(RunHostRecords, AgentLimitsFromSettings) {
  struct Case {
    const char* stored;  // nullptr: no row
    std::uint32_t children;
  };
  // Blanks around the digits and a leading plus are accepted, so " 7 " gives 7 and "+5" gives 5.
  // "0" is raised to 1 and "500" is cut to 100. "-3" gives 20, not 1, and 4294967296, one more
  // than 32 bits can hold, also gives 20 instead of being cut to 100.
  const std::vector<Case> cases = {
      {nullptr, 20}, {" 7 ", 7}, {"+5", 5}, {"0", 1}, {"500", 100}, {"-3", 20}, {"ten", 20}, {"+", 20},
      {"4294967296", 20}, {"", 20},
  };
  TempDir dir;
  auto store = open_state(dir / "state.sqlite");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "<none>");
    auto locked = lock_for_test(store);
    // Clears the value the previous row left, which the row without a stored value depends on. The
    // key is spelled out here while the read goes through kMaxChildrenKey, so changing only the
    // constant would make " 7 " read as 20.
    ASSERT_TRUE(locked.connection().exec("DELETE FROM metadata WHERE key='agents.max_children'"));
    if (c.stored != nullptr) {
      auto stmt = locked.connection().prepare("INSERT INTO metadata(key,value) VALUES('agents.max_children',?1)");
      ASSERT_TRUE(stmt && stmt->bind_text(1, c.stored) && stmt->run());
    }
    auto value = bounded_setting(locked, kMaxChildrenKey, 20, 100);
    // Unusable text such as "ten" must still come back as a success holding the default, not as an
    // error.
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, c.children);
  }
}

// Runs run_attachments over real files and folders, because whether a remembered entry is kept
// depends on what its path leads to now.
TEST(RunHostRecords, AttachmentsARunStartsWith) {
  TempDir dir;
  // Resolves links in the temporary folder's own path. Otherwise, on a system where that folder is
  // reached through a link, the ordinary entries could be left out just like the linked one below.
  const std::string root = fs::canonical(dir.path()).string();
  auto file = [&](const std::string& name) {
    // The stream is a temporary, so the file is written and closed before the entry is returned.
    std::ofstream(root + "/" + name) << "x";
    return RunAttachment{root + "/" + name, name, "file"};
  };
  std::vector<RunAttachment> remembered;
  for (int i = 0; i < 20; ++i) remembered.push_back(file("r" + std::to_string(i)));

  // Remembered entries that changed since they were recorded.
  fs::create_directory(root + "/now-folder");
  // The path exists, but the recorded kind "file" no longer matches what is there.
  const RunAttachment became_folder{root + "/now-folder", "now-folder", "file"};
  const RunAttachment deleted{root + "/gone", "gone", "file"};
  fs::create_directory(root + "/real");
  std::ofstream(root + "/real/inner") << "x";
  fs::create_directory_symlink(root + "/real", root + "/link");
  // The file itself exists and is a plain file; only the link in the middle of its path rules it
  // out.
  const RunAttachment through_link{root + "/link/inner", "inner", "file"};
  // A file named r1 does exist under root, so this entry is dropped for its relative path and not
  // for a missing name.
  const RunAttachment relative{"r1", "r1", "file"};
  // A trailing slash on a folder that still exists does not disqualify it.
  const RunAttachment folder_with_slash{root + "/real/", "real", "folder"};

  std::vector<RunAttachment> many;
  for (int i = 0; i < 25; ++i) many.push_back(file("q" + std::to_string(i)));
  // Makes 26 requested entries for 25 different paths, so the expected size of 25 shows that a
  // repeated path is taken once.
  many.push_back(many.front());  // the same path twice

  struct Case {
    const char* name;
    std::vector<RunAttachment> requested;
    std::vector<RunAttachment> remembered;
    std::size_t size;
    std::size_t own;                 // entries the request's own attachments give
    std::vector<std::string> names;  // of the remembered entries taken, in order
  };
  // Twenty limits only the filling up. With 25 requested paths there is no room left, so nothing
  // remembered is added, yet none of the 25 is cut. With 3 requested, 17 remembered ones fit, r0
  // to r16, and r17 to r19 stay out. In the last row four of seven entries are unusable and r0
  // comes twice, which leaves "real" and "r0".
  const std::vector<Case> cases = {
      {"the request's own are all kept and nothing remembered is added", many, remembered, 25, 25, {}},
      {"remembered ones fill up to twenty", {many[0], many[1], many[2]}, remembered, 20, 3,
       {"r0", "r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15", "r16"}},
      {"changed, deleted, linked and relative entries are left out",
       {},
       {became_folder, deleted, through_link, relative, folder_with_slash, remembered[0], remembered[0]},
       2,
       0,
       {"real", "r0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_attachments(c.requested, c.remembered);
    EXPECT_EQ(out.size(), c.size);
    std::vector<std::string> names;
    // Skipping the first c.own entries works because the request's attachments come before the
    // remembered ones in the result.
    for (std::size_t i = c.own; i < out.size(); ++i) names.push_back(out[i].name);
    EXPECT_EQ(names, c.names);
  }
}

TEST(RunHostRecords, ConfigurationFolderAndActivity) {
  TempDir dir;
  auto handle = open_state(dir / "state.sqlite");
  seed_run(handle);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  // The second member is there to show that changing the studios leaves the rest of the payload
  // alone.
  ASSERT_TRUE(
      db.exec("INSERT INTO run_configurations VALUES('r-1','{\"studios\":[\"old\"],\"resume_run_id\":\"r-0\"}')"));

  EXPECT_EQ(load_run_for_resume(store, "r-9").error().code, kNotFound);
  EXPECT_EQ(load_run_for_resume(store, "r-1")->status, "running");

  // Queries again on every call, so each check sees the row as it is at that moment.
  const auto payload = [&db] { return rows_of(db, "SELECT payload FROM run_configurations WHERE run_id='r-1'"); };
  // An empty array, a value that is not an array and null all succeed without changing the row. An
  // empty array therefore does not clear the stored studios.
  for (const auto& ignored : {json::Value(json::Array{}), json::Value(json::Object{}), json::Value(nullptr)}) {
    ASSERT_TRUE(set_run_studios(store, "r-1", ignored));
  }
  EXPECT_EQ(payload(), std::vector<std::string>{R"({"studios":["old"],"resume_run_id":"r-0"})"});
  // A filled array replaces the old list instead of adding to it: "old" is gone, and the member
  // keeps its place before resume_run_id.
  ASSERT_TRUE(set_run_studios(store, "r-1", json::Array{"a", "b"}));
  EXPECT_EQ(payload(), std::vector<std::string>{R"({"studios":["a","b"],"resume_run_id":"r-0"})"});

  ASSERT_TRUE(remember_conversation_folder(store, "c", "/first"));
  // The second call succeeds but changes nothing, since the first folder remembered for a
  // conversation stays.
  ASSERT_TRUE(remember_conversation_folder(store, "c", "/second"));
  EXPECT_EQ(rows_of(db, "SELECT path FROM conversation_folders"), std::vector<std::string>{"/first"});

  struct Case {
    const char* sql;
    bool active;
  };
  // The statements build on one another, so their order matters. Both waiting states count as
  // active. Once the run has failed, the submission in 'preparing' is the only thing that can make
  // the answer true, and completing it makes the answer false again.
  const std::vector<Case> cases = {
      {"UPDATE runs SET status='completed'", false},
      {"UPDATE runs SET status='waiting_user'", true},
      {"UPDATE runs SET status='waiting_runtime'", true},
      {"UPDATE runs SET status='failed'", false},
      {"INSERT INTO conversation_submissions(id,conversation_id,message_id,fingerprint,request,binding,status,"
       "created_at) VALUES('s','c','m','f','{}','{}','preparing','x')",
       true},
      {"UPDATE conversation_submissions SET status='completed'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ASSERT_TRUE(db.exec(c.sql));
    EXPECT_EQ(*any_active_run(store), c.active);
  }
}

// The host asks for the flag and refuses a run without a configuration; the journal reads a
// missing one as no maintenance run. Both read the same member the same way.
TEST(RunHostRecords, MaintenanceFlagOfTheConfiguration) {
  struct Case {
    const char* payload;  // nullptr: no configuration row
    std::optional<bool> flag;
  };
  // Only a missing row gives no flag at all. A configuration without the member, or with null in
  // it, reads as false.
  const std::vector<Case> cases = {
      {nullptr, std::nullopt}, {R"({"maintenance":true})", true}, {R"({"maintenance":false})", false},
      {R"({"settings":{}})", false}, {R"({"maintenance":null})", false},
  };
  TempDir dir;
  auto handle = open_state(dir / "state.sqlite");
  seed_run(handle);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload ? c.payload : "<none>");
    ASSERT_TRUE(db.exec("DELETE FROM run_configurations"));
    if (c.payload != nullptr) {
      auto stmt = db.prepare("INSERT INTO run_configurations VALUES('r-1',?1)");
      ASSERT_TRUE(stmt && stmt->bind_text(1, c.payload) && stmt->run());
    }
    // The star unwraps the result, not the flag, so a missing row and a stored false remain
    // different here. The next check folds both into false.
    EXPECT_EQ(*store::run_maintenance_flag(db, "r-1"), c.flag);
    EXPECT_EQ(*store::run_is_maintenance(db, "r-1"), c.flag.value_or(false));
  }
}

// The mark that a question got its reply is set once and taken once.
TEST(RunHostRecords, AnsweringMarkSetOnceAndClearedOnce) {
  TempDir dir;
  auto handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  ASSERT_TRUE(store.mark_answering("r-1"));
  // Marking again succeeds and leaves the single row checked below. No run has been seeded, so the
  // mark does not need one.
  ASSERT_TRUE(store.mark_answering("r-1"));
  EXPECT_EQ(rows_of(store.connection(), "SELECT key||'='||value FROM metadata WHERE key LIKE 'answering:%'"),
            std::vector<std::string>{"answering:r-1=1"});
  // The returned value tells whether a mark was there to remove, so only the first of two clears
  // reports true.
  EXPECT_TRUE(*store.clear_answering("r-1"));
  EXPECT_FALSE(*store.clear_answering("r-1"));
}

// The comparison is on text, so it fixes the order of the members too, and it shows that an empty
// detail is written as "" and not left out.
TEST(RunHostRecords, RunFailureWritesAllFiveMembers) {
  const RunFailure failure{"provider_rate_limited", "provider", "Busy", "Try later", ""};
  EXPECT_EQ(json::to_string(failure.to_json()),
            R"({"code":"provider_rate_limited","source":"provider","title":"Busy","message":"Try later","detail":""})");
}

}  // namespace
}  // namespace kovra::runtime::run_host
