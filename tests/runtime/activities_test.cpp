// Activities: a repeat of the run's latest activity folds into its row; anything else adds one.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/store/activities.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;
using agent_types::activity::Activity;
using agent_types::activity::ActivityPhase;

// Params are stored as given, which is why the expected rows below carry `{"path":"a.txt"}`. Two
// calls with the same path and phase give equal activities, which is what a fold needs.
Activity reading(std::string path, ActivityPhase phase = ActivityPhase::running) {
  Activity a;
  a.kind = "read_file";
  a.phase = phase;
  a.params = {{"path", std::move(path)}};
  return a;
}

// The arguments that vary between record_activity calls; conversation and tool stay fixed in the
// loop. The cases fill it by position, so the field order matters.
struct Call {
  std::string run = "r-1";
  std::string title = "Reading";
  // Null means the call brings no detail, so a fold keeps the one already in the row.
  std::optional<std::string> detail;
  std::optional<Activity> activity;
};

// A call folds when its run, title and activity, phase included, match the latest row. The detail
// takes no part in the match; it is only what a fold may replace.
TEST(Activities, RepeatsOfTheLatestFoldIntoItsRow) {
  struct Case {
    const char* name;
    std::vector<Call> calls;
    Rows rows;  // run|title|detail|activity, in row order
  };
  const Activity a = reading("a.txt");
  // For example, Reading, Writing, Reading gives three rows: the third call is compared with
  // Writing, not with the first Reading. An activity against none counts as different even under
  // the same title.
  const std::vector<Case> cases = {
      {"new detail replaces",
       {{"r-1", "Reading", "one", a}, {"r-1", "Reading", "two", a}},
       {R"(r-1|Reading|two|{"kind":"read_file","phase":"running","params":{"path":"a.txt"}})"}},
      {"no detail keeps the old",
       {{"r-1", "Reading", "one", std::nullopt}, {"r-1", "Reading", std::nullopt, std::nullopt}},
       {"r-1|Reading|one|<null>"}},
      {"an older repeat adds a row",
       {{"r-1", "Reading", "1", std::nullopt},
        {"r-1", "Writing", "2", std::nullopt},
        {"r-1", "Reading", "3", std::nullopt}},
       {"r-1|Reading|1|<null>", "r-1|Writing|2|<null>", "r-1|Reading|3|<null>"}},
      {"another phase adds a row",
       {{"r-1", "Reading", "1", a}, {"r-1", "Reading", "2", reading("a.txt", ActivityPhase::long_)}},
       {R"(r-1|Reading|1|{"kind":"read_file","phase":"running","params":{"path":"a.txt"}})",
        R"(r-1|Reading|2|{"kind":"read_file","phase":"long","params":{"path":"a.txt"}})"}},
      {"structure against none adds a row",
       {{"r-1", "Reading", "1", std::nullopt}, {"r-1", "Reading", "2", a}},
       {"r-1|Reading|1|<null>", R"(r-1|Reading|2|{"kind":"read_file","phase":"running","params":{"path":"a.txt"}})"}},
      {"another run never folds",
       {{"r-1", "Reading", "1", std::nullopt}, {"r-2", "Reading", "2", std::nullopt}},
       {"r-1|Reading|1|<null>", "r-2|Reading|2|<null>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own database, so a row left by one case can't be the latest one for the
    // next. The directory is declared before the store and so outlives it.
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    ASSERT_TRUE(db.exec("INSERT INTO conversations VALUES('c','t','x','x',NULL);"
                        "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,"
                        "created_at) VALUES('r-1','c','q1','f','running','p','m','x'),('r-2','c','q2','f','running',"
                        "'p','m','x');"));
    // Keeps what each call returned, so the last answer can be compared with the table afterwards.
    std::vector<json::Object> records;
    for (const auto& call : c.calls) {
      auto record = record_activity(db, call.run, "c", "tool", call.title, call.detail, call.activity);
      ASSERT_TRUE(record) << record.error().message;
      records.push_back(*record);
    }
    // Rows come back in insertion order, so a repeat that was added instead of folded shows up as
    // an extra row.
    EXPECT_EQ(rows_of(db, "SELECT run_id, title, detail, activity FROM activities ORDER BY rowid"), c.rows);
    // A folded call answers the row it folded into.
    const auto& last = records.back();
    // Whether the last call folded or added, its row is the newest one here. Comparing created_at
    // as well as id means a fold has to answer the time stored in the row.
    const auto stored = rows_of(db, "SELECT id, created_at FROM activities ORDER BY rowid DESC LIMIT 1");
    EXPECT_EQ(std::string(last.at("id").as_string()) + "|" + std::string(last.at("created_at").as_string()),
              stored.front());
  }
}

}  // namespace
}  // namespace kovra::runtime::store
