// Open work and recent actions of a conversation: which actions count as open, the member order
// and texts of the records, the shortened report and its stored full copy, and the failures.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovra/runtime/journal/recall.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::journal::recall {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

constexpr std::string_view kAuthority =
    R"("authority":"journal evidence only; current grants and remote checks remain authoritative")";

class Recall : public ::testing::Test {
 protected:
  void SetUp() override {
    exec_ok(db(), "INSERT INTO conversations VALUES('c','t','x','x',NULL),('other','t','x','x',NULL);"
                  "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at)"
                  " VALUES('r1','c','q1','f','completed','p','m','x'),('r2','c','q2','f','running','p','m','x'),"
                  "('o1','other','q3','f','running','p','m','x');");
  }

  sqlite::Database& db() { return locked_.connection(); }

  void action(const std::string& id, const std::string& run, const std::string& status, const std::string& action,
              const std::string& result = "NULL") {
    exec_ok(db(), "INSERT INTO actions VALUES('" + id + "','" + run + "','" + action + "','" + status + "'," +
                      result + ",'x')");
  }
  // A files action on `path` (workspace "w") with the given effect.
  void file(const std::string& id, const std::string& status, const std::string& path,
            const std::string& effect = "write", const std::string& run = "r1") {
    action(id, run, status,
           R"({"driver":"files","kind":"edit","effect":")" + effect + R"(","target":"w","target_label":")" + path +
               R"("})");
  }

  std::string work(std::string_view run = "r2") {
    auto report = unsettled_work(locked_, "c", run);
    return report ? json::to_string(*report) : "error: " + report.error().message;
  }
  std::string recent() {
    auto actions = recent_actions(locked_, "c");
    return actions ? json::to_string(*actions) : "error: " + actions.error().message;
  }

  TempDir dir_;
  store::Store store_ = open_state(dir_ / "state.sqlite");
  store::Store::Locked locked_ = lock_for_test(store_);
};

// An action record of `id` from the fixture's files action on `path`, without a result.
std::string file_record(const std::string& id, const std::string& status, const std::string& path) {
  return R"({"action_id":")" + id + R"(","status":")" + status + R"(","resource":{"workspace":"w","path":")" + path +
         R"("},"kind":"edit","effect":"write","action_ref":")" + id +
         R"(","before_hash":null,"after_hash":null,"verified":null})";
}

TEST_F(Recall, EmptyConversationHasThreeEmptyListsAndTheAuthority) {
  EXPECT_EQ(work(), R"({"actions":[],"pending_approvals":[],"running_processes":[],)" + std::string(kAuthority) + "}");
  EXPECT_EQ(recent(), "[]");
}

TEST_F(Recall, OpenWorkListsUnresolvedActionsAndTheLatestChangeOfEachFile) {
  action("shell-old", "r1", "uncertain", R"({"driver":"shell","kind":"command","effect":"write","target":"host"})");
  file("a-old", "completed", "a.txt");
  action("a-new", "r1", "completed",
         R"({"driver":"files","kind":"edit","effect":"write","target":"w","target_label":"a.txt"})",
         R"('{"before_hash":"h0","after_hash":"h1","verified":true,"other":1}')");
  file("a-read", "completed", "a.txt", "read");
  file("b-read", "completed", "b.txt", "read");
  file("elsewhere", "completed", "a.txt", "write", "o1");
  action("broken", "r2", "executing", "{not json", "'[1'");
  action("shell-done", "r2", "completed", R"({"driver":"shell","kind":"command","target_label":"ls"})");
  action("broken-done", "r2", "failed", "{oops");
  action("no-effect", "r2", "prepared", R"({"driver":"files","target":"w","target_label":"c.txt"})");
  exec_ok(db(), "INSERT INTO approvals VALUES('ap1','r1','{}','why','pending'),('ap2','r2','{}','why','approved'),"
                "('ap3','o1','{}','why','pending');"
                "INSERT INTO process_records VALUES('p1','r2','u','running','{}','x'),"
                "('p2','r2','u','exited','{}','x'),('p3','o1','u','running','{}','x');");

  const std::string expected =
      R"({"actions":[)"
      R"({"action_id":"shell-old","status":"uncertain","resource":{"workspace":"host","path":null},)"
      R"("kind":"command","effect":"write","action_ref":"shell-old","before_hash":null,"after_hash":null,)"
      R"("verified":null},)"
      R"({"action_id":"a-new","status":"completed","resource":{"workspace":"w","path":"a.txt"},"kind":"edit",)"
      R"("effect":"write","action_ref":"a-new","before_hash":"h0","after_hash":"h1","verified":true},)"
      R"({"action_id":"broken","status":"executing","resource":{"workspace":null,"path":null},"kind":null,)"
      R"("effect":null,"action_ref":"broken","before_hash":null,"after_hash":null,"verified":null},)"
      R"({"action_id":"no-effect","status":"prepared","resource":{"workspace":"w","path":"c.txt"},"kind":null,)"
      R"("effect":null,"action_ref":"no-effect","before_hash":null,"after_hash":null,"verified":null}],)"
      R"("pending_approvals":[{"id":"ap1","status":"pending"}],)"
      R"("running_processes":[{"id":"p1","status":"running"}],)" +
      std::string(kAuthority) + "}";
  EXPECT_EQ(work(), expected);
  EXPECT_EQ(recent(),
            R"([{"action_ref":"broken-done","status":"failed","driver":null,"kind":null,"resource":null},)"
            R"({"action_ref":"shell-done","status":"completed","driver":"shell","kind":"command","resource":"ls"},)"
            R"({"action_ref":"a-new","status":"completed","driver":"files","kind":"edit","resource":"a.txt"},)"
            R"({"action_ref":"a-old","status":"completed","driver":"files","kind":"edit","resource":"a.txt"}])");
  EXPECT_EQ(rows_of(db(), "SELECT id FROM tool_outputs"), Rows{});
}

TEST_F(Recall, RecentActionsHoldTheTwentyNewestWhileOldUnresolvedWorkStaysOpen) {
  action("stuck", "r1", "uncertain", R"({"driver":"shell","kind":"command"})");
  for (int i = 0; i < 25; ++i) {
    action("s" + std::to_string(i), "r1", "completed", R"({"driver":"shell","kind":"command"})");
  }
  auto actions = recent_actions(locked_, "c");
  ASSERT_TRUE(actions) << actions.error().message;
  ASSERT_EQ(actions->size(), kRecentActionLimit);
  EXPECT_EQ(actions->front().at("action_ref"), "s24");
  EXPECT_EQ(actions->back().at("action_ref"), "s5");
  auto report = unsettled_work(locked_, "c", "r2");
  ASSERT_TRUE(report) << report.error().message;
  ASSERT_EQ(report->at("actions").as_array().size(), 1u);
  EXPECT_EQ(report->at("actions").as_array()[0].at("action_id"), "stuck");
}

TEST_F(Recall, ManySettledFilesShortenTheReportAndStoreItWhole) {
  struct Case {
    int files;
    bool shortened;
  };
  for (const Case c : {Case{8, false}, Case{9, true}, Case{12, true}}) {
    SCOPED_TRACE(c.files);
    exec_ok(db(), "DELETE FROM actions; DELETE FROM tool_outputs;");
    action("open", "r1", "uncertain", R"({"driver":"shell","kind":"command","effect":"write","target":"host"})");
    std::string full_actions = R"({"action_id":"open","status":"uncertain","resource":{"workspace":"host",)"
                               R"("path":null},"kind":"command","effect":"write","action_ref":"open",)"
                               R"("before_hash":null,"after_hash":null,"verified":null})";
    for (int i = 0; i < c.files; ++i) {
      const std::string id = "f" + std::to_string(i);
      file(id, "completed", id + ".txt");
      full_actions += "," + file_record(id, "completed", id + ".txt");
    }
    const std::string full = R"({"actions":[)" + full_actions +
                             R"(],"pending_approvals":[],"running_processes":[],)" + std::string(kAuthority) + "}";
    if (!c.shortened) {
      EXPECT_EQ(work(), full);
      EXPECT_EQ(rows_of(db(), "SELECT id FROM tool_outputs"), Rows{});
      continue;
    }
    const std::string id = report_output_id("c", full);
    std::string shown = R"({"action_id":"open","status":"uncertain","resource":{"workspace":"host",)"
                        R"("path":null},"kind":"command","effect":"write","action_ref":"open",)"
                        R"("before_hash":null,"after_hash":null,"verified":null})";
    for (int i = c.files - 1; i >= c.files - 8; --i) {
      const std::string f = "f" + std::to_string(i);
      shown += "," + file_record(f, "completed", f + ".txt");
    }
    const std::string expected =
        R"({"actions":[)" + shown + R"(],"pending_approvals":[],"running_processes":[],)" + std::string(kAuthority) +
        R"(,"completed_resources":{"count":)" + std::to_string(c.files) + R"(,"shown":8,"output_ref":")" + id +
        R"x(","read_with":"conversation_read(output_ref, offset, limit)","note":"Older verified file evidence is )x"
        R"(retained in encrypted history; unresolved actions above are complete."}})";
    EXPECT_EQ(work(), expected);
    EXPECT_EQ(work("r1"), expected);  // the same report again: the stored copy is not written twice
    EXPECT_EQ(rows_of(db(), "SELECT id, conversation_id, run_id, payload FROM tool_outputs"),
              Rows{id + "|c|r2|" + full});
  }
}

// The full report is made, digested and stored only when the conversation's rows changed; an
// unchanged conversation's requests write nothing. A superseded report goes once a newer one is
// stored and no live run can have been shown it: none of the conversation's runs up to its newest
// when the report was superseded is live. The current report always stays. A report stored in a
// transaction that rolled back is not answered from memory as if it were still stored.
TEST_F(Recall, TheFullReportIsStoredOnceItChangesAndKeptWhileALiveRunCanHaveBeenShownIt) {
  const auto ref_of = [this](std::string_view run) {
    auto report = unsettled_work(locked_, "c", run);
    if (!report) return "error: " + report.error().message;
    const auto* completed = report->if_contains("completed_resources");
    return completed ? std::string(completed->at("output_ref").as_string()) : std::string("none");
  };
  const auto outputs = [this] { return rows_of(db(), "SELECT id FROM tool_outputs ORDER BY rowid"); };
  // Every write of a tool output, the ignored ones too.
  exec_ok(db(), "CREATE TEMP TABLE attempts(n); CREATE TEMP TRIGGER attempted BEFORE INSERT ON main.tool_outputs "
                "BEGIN INSERT INTO attempts VALUES(1); END;");
  const auto attempts = [this] { return rows_of(db(), "SELECT count(*) FROM attempts"); };
  for (int i = 0; i < 9; ++i) file("f" + std::to_string(i), "completed", "f" + std::to_string(i) + ".txt");

  const std::string first = ref_of("r2");
  ASSERT_EQ(outputs(), Rows{first});
  const auto written = db().total_changes();
  EXPECT_EQ(ref_of("r2"), first);
  EXPECT_EQ(ref_of("r1"), first);
  EXPECT_EQ(attempts(), Rows{"1"}) << "an unchanged conversation's report was stored again";
  EXPECT_EQ(db().total_changes(), written);

  // A new file while r2 runs: r2 may have been shown the first report, which stays.
  file("f9", "completed", "f9.txt", "write", "r2");
  const std::string second = ref_of("r2");
  EXPECT_NE(second, first);
  EXPECT_EQ(outputs(), (Rows{first, second}));

  // r2 ends and r3 writes: r3 began while the second was current, the first only ended runs saw.
  exec_ok(db(), "UPDATE runs SET status='completed' WHERE id='r2';"
                "INSERT INTO runs(id,conversation_id,client_request_id,fingerprint,status,provider,model,created_at)"
                " VALUES('r3','c','q4','f','running','p','m','x')");
  file("f10", "completed", "f10.txt", "write", "r3");
  const std::string third = ref_of("r3");
  EXPECT_EQ(outputs(), (Rows{second, third}));

  // A run that failed is no longer live; another conversation's outputs are its own.
  exec_ok(db(), "INSERT INTO tool_outputs VALUES('kept','other','o1','x')");
  file("f11", "completed", "f11.txt", "write", "r3");
  exec_ok(db(), "UPDATE runs SET status='failed' WHERE id='r3'");
  const std::string fourth = ref_of("r3");
  EXPECT_EQ(outputs(), (Rows{"kept", fourth}));
  EXPECT_EQ(rows_of(db(), "SELECT output_id, last_run FROM open_work_reports"), Rows{fourth + "|<null>"});

  // Stored inside a transaction that rolled back: the next request stores it again.
  file("f12", "completed", "f12.txt");
  exec_ok(db(), "BEGIN");
  const std::string rolled = ref_of("r1");
  exec_ok(db(), "ROLLBACK");
  EXPECT_EQ(ref_of("r1"), rolled);
  EXPECT_EQ(rows_of(db(), "SELECT count(*) FROM tool_outputs WHERE id='" + rolled + "'"), Rows{"1"});
}

// A report made again after a change takes from the one made before only what the change left as
// it was: after each change of the table, in turn, the report answers as one made from scratch,
// and its stored full text is the one its id names.
TEST_F(Recall, AReportMadeAgainAfterAChangeIsTheOneMadeFromScratch) {
  for (int i = 0; i < 10; ++i) file("f" + std::to_string(i), "completed", "f" + std::to_string(i) + ".txt");
  action("open", "r2", "executing", R"({"driver":"shell","kind":"command","effect":"write","target":"host"})");
  const std::string other_file = R"({"driver":"files","kind":"edit","effect":"write","target":"w","target_label":)";
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"first", "SELECT 1"},
      {"another conversation's action",
       "INSERT INTO actions VALUES('o-a','o1','" + other_file + R"("o.txt"}','completed',NULL,'x'))"},
      {"a status settles", "UPDATE actions SET status='completed' WHERE id='open'"},
      {"a result comes", R"(UPDATE actions SET result='{"after_hash":"h2","verified":true}' WHERE id='f3')"},
      {"a result changes outside the record", R"(UPDATE actions SET result='{"after_hash":"h2","verified":true,)"
                                              R"("other":1}' WHERE id='f3')"},
      {"the same result again", R"(UPDATE actions SET result='{"after_hash":"h2","verified":true}' WHERE id='f3')"},
      {"an action's text changes", "UPDATE actions SET action=replace(action,'edit','create') WHERE id='f5'"},
      {"a newer write of a file", "INSERT INTO actions VALUES('f2b','r2','" + other_file +
                                      R"("f2.txt"}','completed','{"after_hash":"h3"}','x'))"},
      {"a new file", "INSERT INTO actions VALUES('f10','r2','" + other_file + R"("f10.txt"}','prepared',NULL,'x'))"},
      {"it settles", "UPDATE actions SET status='completed' WHERE id='f10'"},
      {"an action goes", "DELETE FROM actions WHERE id='f7'"},
      {"a settled action is unresolved again", "UPDATE actions SET status='uncertain' WHERE id='f0'"},
      {"an approval is asked", "INSERT INTO approvals VALUES('ap1','r1','{}','why','pending')"},
      {"a process runs", "INSERT INTO process_records VALUES('p1','r2','u','running','{}','x')"},
      {"the approval is answered", "UPDATE approvals SET status='approved' WHERE id='ap1'"},
      {"eight settled files are left", "DELETE FROM actions WHERE id IN ('f1','f4','f6')"},
      {"nine again", "INSERT INTO actions VALUES('f11','r2','" + other_file + R"("f11.txt"}','completed',NULL,'x'))"},
      {"the run of the newest ends", "UPDATE runs SET status='completed' WHERE id='r2'"},
  };
  for (const auto& [change, sql] : changes) {
    SCOPED_TRACE(change);
    exec_ok(db(), sql);
    const std::string made = work();
    // From scratch: the store opened again keeps nothing of the reports made before.
    { auto released = std::move(locked_); }
    { auto closed = std::move(store_); }
    store_ = open_state(dir_ / "state.sqlite");
    locked_ = lock_for_test(store_);
    auto fresh = unsettled_work(locked_, "c", "r2");
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(made, json::to_string(*fresh));
    const auto* completed = fresh->if_contains("completed_resources");
    if (completed == nullptr) continue;
    const std::string id(completed->at("output_ref").as_string());
    const Rows payload = rows_of(db(), "SELECT payload FROM tool_outputs WHERE id='" + id + "'");
    ASSERT_EQ(payload.size(), 1u);
    EXPECT_EQ(report_output_id("c", payload[0]), id);
    // Joined from kept pieces, the text is still the one the whole report's value writes.
    const auto parsed = json::parse(payload[0]);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json::to_string(*parsed), payload[0]);
  }
}

// Reports an earlier build stored, which it did not note: the first open of this build notes each
// as superseded after the conversation's newest run, so it goes once a newer report is stored; an
// output that only looks like one (its id is not the one its text names) is no report and stays.
TEST_F(Recall, ReportsAnEarlierBuildStoredGoOnceANewerOneIsStored) {
  const std::string earlier = R"({"actions":[],"pending_approvals":[],"running_processes":[],)" +
                              std::string(kAuthority) + "}";
  const std::string id = report_output_id("c", earlier);
  exec_ok(db(), "DROP TABLE open_work_reports; DELETE FROM schema_migrations WHERE name='open_work_report_notes';"
                "INSERT INTO tool_outputs VALUES('" + id + "','c','r1','" + earlier + "'),"
                "('look-alike','c','r1','" + earlier + "'),('result','c','r1','plain output')");
  { auto released = std::move(locked_); }
  { auto closed = std::move(store_); }
  store_ = open_state(dir_ / "state.sqlite");
  locked_ = lock_for_test(store_);
  EXPECT_EQ(rows_of(db(), "SELECT output_id, last_run FROM open_work_reports"), Rows{id + "|2"});
  exec_ok(db(), "UPDATE runs SET status='completed' WHERE id='r2'");

  for (int i = 0; i < 9; ++i) file("f" + std::to_string(i), "completed", "f" + std::to_string(i) + ".txt");
  auto report = unsettled_work(locked_, "c", "r1");
  ASSERT_TRUE(report) << report.error().message;
  const std::string current(report->at("completed_resources").at("output_ref").as_string());
  EXPECT_EQ(rows_of(db(), "SELECT id FROM tool_outputs ORDER BY rowid"), (Rows{"look-alike", "result", current}));
}

// The recall reads what the triggers kept as actions came; these are the statements that walk
// every action of the conversation instead, which the kept reads must answer alike: as actions
// come, as their status moves, once some go, and on a database whose actions came before the
// recall's tables (an earlier build's, which the next open fills).
constexpr std::string_view kWalkedOpen =
    "SELECT a.id FROM actions a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id='c' AND (a.status IN "
    "('uncertain','executing','prepared') OR (json_extract(IIF(json_valid(a.action),a.action,NULL),'$.driver')="
    "'files' AND COALESCE(json_extract(IIF(json_valid(a.action),a.action,NULL),'$.effect'),'unknown')!='read' AND "
    "a.rowid=(SELECT MAX(b.rowid) FROM actions b JOIN runs br ON br.id=b.run_id WHERE br.conversation_id='c' AND "
    "json_extract(IIF(json_valid(b.action),b.action,NULL),'$.driver')='files' AND "
    "COALESCE(json_extract(IIF(json_valid(b.action),b.action,NULL),'$.effect'),'unknown')!='read' AND "
    "json_extract(IIF(json_valid(b.action),b.action,NULL),'$.target_label')=json_extract(IIF(json_valid(a.action),"
    "a.action,NULL),'$.target_label') AND json_extract(IIF(json_valid(b.action),b.action,NULL),'$.target')="
    "json_extract(IIF(json_valid(a.action),a.action,NULL),'$.target')))) ORDER BY a.rowid";
constexpr std::string_view kWalkedRecent =
    "SELECT a.id FROM actions a JOIN runs r ON r.id=a.run_id WHERE r.conversation_id='c' AND a.status NOT IN "
    "('uncertain','executing','prepared') AND COALESCE(json_extract(IIF(json_valid(a.action),a.action,NULL),"
    "'$.effect'),'unknown')!='read' ORDER BY a.rowid DESC LIMIT 20";

std::string ids_in(const json::Array& records, std::string_view member) {
  std::string out;
  for (const auto& record : records) out += std::string(record.at(member).as_string()) + ",";
  return out;
}

std::string joined(const Rows& rows) {
  std::string out;
  for (const auto& row : rows) out += row + ",";
  return out;
}

TEST_F(Recall, TheKeptReadsAnswerAsTheWalkOfEveryAction) {
  const auto expect_as_walked = [this](std::string_view when) {
    SCOPED_TRACE(std::string(when));
    auto report = unsettled_work(locked_, "c", "r2");
    ASSERT_TRUE(report) << report.error().message;
    // Short reports only (at most 8 settled files), so every open action is listed.
    EXPECT_EQ(ids_in(report->at("actions").as_array(), "action_id"), joined(rows_of(db(), kWalkedOpen)));
    auto recent = recent_actions(locked_, "c");
    ASSERT_TRUE(recent) << recent.error().message;
    EXPECT_EQ(ids_in(*recent, "action_ref"), joined(rows_of(db(), kWalkedRecent)));
  };
  // Files by workspace and path: the same path in two workspaces, one in another conversation, a
  // number as a target (not the text of it), no path, and writes, reads and unknown effects.
  const std::vector<std::pair<std::string, std::string>> actions = {
      {"w1", R"({"driver":"files","effect":"write","target":"w","target_label":"a"})"},
      {"w2", R"({"driver":"files","effect":"write","target":"v","target_label":"a"})"},
      {"w3", R"({"driver":"files","target":"w","target_label":"b"})"},
      {"w4", R"({"driver":"files","effect":"read","target":"w","target_label":"a"})"},
      {"w5", R"({"driver":"files","effect":"write","target":1,"target_label":"a"})"},
      {"w6", R"({"driver":"files","effect":"write","target":"1","target_label":"a"})"},
      {"w7", R"({"driver":"files","effect":"write","target":"w"})"},
      {"w8", R"({"driver":"shell","effect":"write","target":"w","target_label":"a"})"},
      {"w9", "{not json"},
  };
  int n = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& [id, text] : actions) {
      const std::string run = n % 3 == 0 ? "r1" : n % 3 == 1 ? "r2" : "o1";
      const char* status = n % 4 == 0 ? "executing" : n % 4 == 1 ? "completed" : n % 4 == 2 ? "failed" : "prepared";
      action(id + "-" + std::to_string(round), run, status, text);
      ++n;
    }
    expect_as_walked("round " + std::to_string(round));
  }
  exec_ok(db(), "UPDATE actions SET status='uncertain' WHERE status='executing'; "
                "UPDATE actions SET status='rejected' WHERE id LIKE '%-1'");
  expect_as_walked("statuses moved");
  exec_ok(db(), "DELETE FROM actions WHERE run_id='o1'");
  expect_as_walked("another conversation's actions gone");

  // The database as an earlier build left it: its next open fills the recall's tables.
  exec_ok(db(), "DROP TRIGGER actions_recall_added; DROP TRIGGER actions_recall_gone; "
                "DROP TABLE conversation_actions; DROP TABLE action_file_heads; "
                "DELETE FROM schema_migrations WHERE name='open_work_reads'");
  for (const auto& [id, text] : actions) action(id + "-before", "r1", "completed", text);
  { auto released = std::move(locked_); }
  { auto closed = std::move(store_); }
  store_ = open_state(dir_ / "state.sqlite");
  locked_ = lock_for_test(store_);
  expect_as_walked("after the fill");
  action("after-fill", "r2", "completed", actions[0].second);
  expect_as_walked("an action after the fill");
}

TEST(RecallOutputId, IsTheDigestPrefixWrittenAsAUuid) {
  // SHA-256 of "c:{}" begins 09f577dd54cb3cef0b286258a3c7862a.
  const std::string id = report_output_id("c", "{}");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id, "09f577dd-54cb-3cef-0b28-6258a3c7862a");
}

TEST_F(Recall, DatabaseFailuresFailTheWholeRead) {
  action("typed", "r1", "completed", R"({"driver":7,"kind":"command"})");
  EXPECT_EQ(recent().rfind("error: ", 0), 0u) << recent();

  exec_ok(db(), "DELETE FROM actions; DROP TABLE tool_outputs;");
  for (int i = 0; i < 9; ++i) file("f" + std::to_string(i), "completed", std::to_string(i));
  EXPECT_EQ(work().rfind("error: ", 0), 0u) << work();
}

}  // namespace
}  // namespace kovra::runtime::journal::recall
