// Deleting conversations, transcript pages, summaries and process records.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/runs.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// p started helper h, which started helper hh, and a conversation-kind agent k. Every run has a
// tool call with a step, a command file and a recovery record; p has an event of no run.
std::string family_rows(std::string_view waiting_status = "completed") {
  std::string sql = R"sql(
INSERT INTO conversations(id, title, created_at, updated_at) VALUES ('p','P','t','t'),('h','H','t','t'),
  ('hh','HH','t','t'),('k','K','t','t'),('other','O','t','t');
INSERT INTO agent_links(child_session, parent_session, parent_run, parent_invocation, name, kind, depth, state,
  created_at, scope) VALUES ('h','p','rp','i1','h','helper',1,'done',0,'s'),('hh','h','rh','i2','hh','helper',2,'done',0,'s'),
  ('k','p','rp','i3','k','conversation',1,'done',0,'s');
INSERT INTO agent_inbox VALUES('in-k','k','hi','m','queued',NULL);
)sql";
  // All ids derive from the conversation's: for h the run is rh, the call invh and the process
  // record prh. rows_naming relies on this scheme to find rows in tables that have no conversation
  // column.
  for (std::string_view c : {"p", "h", "hh", "k", "other"}) {
    const std::string id(c), run = "r" + std::string(c == "p" ? "p" : c);
    // The caller's status reaches just the run of hh, two levels below p.
    const std::string status = c == "hh" ? std::string(waiting_status) : "completed";
    sql += "INSERT INTO runs VALUES('" + run + "','" + id + "','q" + id + "','f','" + status + "','x','y',NULL,'t');";
    sql += "INSERT INTO messages VALUES('m" + id + "','" + id + "','user','x','t');";
    sql += "INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) VALUES('" + id + "','" + run +
           "','message','{}','t');";
    sql += "INSERT INTO tool_invocations VALUES('inv" + id + "','" + id + "','" + run + "','resp" + id +
           "','call',0,1,'shell','{}',NULL,'finalized',NULL,NULL);";
    sql += "INSERT INTO action_steps VALUES('inv" + id + "',0,'{}',NULL,'dispatching');";
    sql += "INSERT INTO command_files VALUES('inv" + id + "','/tmp/x',1);";
    sql += "INSERT INTO run_recovery VALUES('" + run + "',1,'restart',1);";
    sql += "INSERT INTO run_stop_requests VALUES('" + run + "');";
    // The empty run id means that a deletion going by run ids alone would leave this event behind.
    sql += "INSERT INTO runtime_events(id, conversation_id, run_id, kind, payload, created_at) VALUES('e" + id +
           "','" + id + "','','conversation.submission.changed','{}','t');";
    sql += "INSERT INTO process_records VALUES('pr" + id + "','" + run + "','u','exited','{}','t');";
  }
  return sql;
}

// Counts the rows of the given conversations in ten tables. family_rows puts one row per
// conversation in each of them, so an untouched conversation counts 10 and a fully deleted one 0.
std::int64_t rows_naming(sqlite::Database& db, const std::vector<std::string>& ids) {
  std::int64_t total = 0;
  for (const auto& id : ids) {
    total += std::stoll(text_of(db, "SELECT (SELECT count(*) FROM conversations WHERE id='" + id +
                                        "') + (SELECT count(*) FROM runs WHERE conversation_id='" + id +
                                        "') + (SELECT count(*) FROM tool_invocations WHERE conversation_id='" + id +
                                        "') + (SELECT count(*) FROM action_steps WHERE invocation_id='inv" + id +
                                        "') + (SELECT count(*) FROM command_files WHERE invocation_id='inv" + id +
                                        "') + (SELECT count(*) FROM run_recovery WHERE run_id='r" + id +
                                        "') + (SELECT count(*) FROM run_stop_requests WHERE run_id='r" + id +
                                        "') + (SELECT count(*) FROM runtime_events WHERE conversation_id='" + id +
                                        "') + (SELECT count(*) FROM process_records WHERE run_id='r" + id +
                                        "') + (SELECT count(*) FROM transcript WHERE conversation_id='" + id + "')"));
  }
  return total;
}

TEST(StateConversations, DeletionRemovesEverythingOfTheConversationAndItsHelpers) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  Store handle = open_state(path);
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  exec_ok(db, family_rows());
  // The receipt exists as running before the deletion, which is given its id and must turn this
  // same row into an applied one.
  exec_ok(db, "INSERT INTO remote_receipts VALUES('cmd','f','running',NULL,NULL,'t')");
  // The list starts with the conversation itself and follows helpers of helpers. k is a child of p
  // too, but its link is of kind conversation, so it is not included.
  EXPECT_EQ(*helper_sessions(store, "p"), (std::vector<std::string>{"p", "h", "hh"}));

  auto deleted = delete_conversation(store, "p", std::string("cmd"));
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(rows_naming(db, {"p", "h", "hh"}), 0);
  EXPECT_EQ(rows_naming(db, {"k"}), 10);  // the conversation-kind child stays whole
  EXPECT_EQ(rows_naming(db, {"other"}), 10);
  // k survives, but its link to p and its queued inbox row do not, so both tables end up empty.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM agent_links"), "0");
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM agent_inbox"), "0");
  EXPECT_EQ(rows_of(db, "SELECT status, result FROM remote_receipts"), Rows{R"(applied|{"deleted":true})"});
  // The write-ahead log has to be emptied by the deletion itself, so that deleted text does not
  // stay behind in it. The check is made while the store is open, because SQLite normally removes
  // this file when the last connection closes.
  EXPECT_EQ(std::filesystem::file_size(dir / "state.sqlite-wal"), 0u);

  auto missing = delete_conversation(store, "p");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kConversationNotFound);
}

// In both cases the obstacle belongs to hh, not to p, so the check has to cover the whole family.
// The second case has every run completed and is refused for a leftover hold alone.
TEST(StateConversations, DeletionIsRefusedWhileAnythingOfItIsStillAtWork) {
  const struct {
    const char* name;
    const char* status_of_helper_run;
    const char* extra;
    const char* code;
  } cases[] = {
      {"helper's helper waits for approval", "waiting_approval", "", "conversation_busy"},
      {"unconfirmed tool stop", "completed", "INSERT INTO invocation_resource_holds VALUES('x','rhh','process')",
       "tool_stop_unconfirmed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Store handle = open_state(dir / "state.sqlite");
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    exec_ok(db, family_rows(c.status_of_helper_run));
    exec_ok(db, c.extra);
    auto refused = delete_conversation(store, "p");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    // Three conversations with 10 rows each: a refusal must not have deleted part of the family.
    EXPECT_EQ(rows_naming(db, {"p", "h", "hh"}), 30);
  }
}

TEST(StateConversations, TranscriptPagesAreBoundedByRowsAndBytes) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  // Builds a valid message of exactly `bytes` bytes: for 100, a prefix of 47, 49 times "x" and a
  // suffix of 4. A size below 51 would make the unsigned subtraction wrap around.
  const auto message = [](std::size_t bytes) {
    const std::string prefix = R"({"role":"user","parts":[{"kind":"text","text":")";
    const std::string suffix = R"("}]})";
    return prefix + std::string(bytes - prefix.size() - suffix.size(), 'x') + suffix;
  };
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
    // Expected number of rows on each page. 300 small rows split at 256. Two rows of 1 MiB fill a
    // page together, and the 100 bytes after them go to the next. A 3 MiB row is returned alone
    // rather than held back, or a reader could not get past it.
    std::vector<std::size_t> pages;
  } cases[] = {
      {"300 small rows", std::vector<std::size_t>(300, 100), {256, 44}},
      {"two of 1 MiB and a small one", {1048576, 1048576, 100}, {2, 1}},
      {"an oversized first row", {3145728, 100}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_ok(db, "DELETE FROM transcript");
    auto insert = db.prepare("INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) "
                             "VALUES('c', 'r', 'message', ?1, 't')");
    ASSERT_TRUE(insert);
    for (auto size : c.sizes) {
      // SQLite refuses to bind values to a statement that has run and has not been reset.
      insert->reset();
      ASSERT_TRUE(insert->bind_text(1, message(size)));
      ASSERT_TRUE(insert->run());
    }
    std::vector<std::size_t> pages;
    std::int64_t after = 0;
    for (;;) {
      auto page = transcript_page(store, "c", after);
      ASSERT_TRUE(page) << page.error().message;
      if (page->empty()) break;
      pages.push_back(page->size());
      // The next page starts after the last row seen, so a row that was skipped or repeated would
      // change the page sizes.
      after = page->back().sequence;
    }
    EXPECT_EQ(pages, c.pages);
  }
  // Spoils the last row left by the final case. Reading from just before it must fail as a whole
  // instead of leaving the row out.
  exec_ok(db,
          "UPDATE transcript SET kind='note', payload='not a message' WHERE sequence=(SELECT MAX(sequence) FROM "
          "transcript)");
  const auto last = std::stoll(text_of(db, "SELECT MAX(sequence) FROM transcript"));
  EXPECT_FALSE(transcript_page(store, "c", last - 1));

  // The row stored last wins, even though its boundary of 3 is lower than the 9 of the earlier
  // one.
  exec_ok(db, "INSERT INTO summaries VALUES('s1','c',9,'newer boundary','t'),('s2','c',3,'stored last','t')");
  auto summary = latest_summary_row(store, "c");
  ASSERT_TRUE(summary && *summary);
  EXPECT_EQ((*summary)->first, 3);
  EXPECT_EQ((*summary)->second, "stored last");
}

TEST(StateConversations, ProcessRecordsKeepTheirFirstRunAndTime) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  ASSERT_TRUE(upsert_process_record(store, "p1", "r1", "u", "running", json::parse(R"({"pid":1})").value()));
  // A recognisable marker replaces the creation time, so the second upsert would show if it wrote
  // a fresh one. Its r2 and "v" must be ignored too, while status and payload are replaced.
  exec_ok(db, "UPDATE process_records SET created_at='first'");
  ASSERT_TRUE(upsert_process_record(store, "p1", "r2", "v", "exited", json::parse(R"({"pid":2})").value()));
  EXPECT_EQ(rows_of(db, "SELECT * FROM process_records"), Rows{R"(p1|r1|u|exited|{"pid":2}|first)"});
  ASSERT_TRUE(upsert_process_record(store, "p2", "r1", "u", "running", json::Value(1)));
  ASSERT_TRUE(upsert_process_record(store, "p3", "r1", "u", "cleanup_unconfirmed", json::Value(2)));
  exec_ok(db, "UPDATE process_records SET payload='{' WHERE id='p3'");
  // p1 has exited and is left out, while running and cleanup_unconfirmed both count as live. The
  // broken payload of p3 comes back as null in its place and does not fail the whole list.
  EXPECT_EQ(json::to_string(*live_process_payloads(store)), "[1,null]");
}

}  // namespace
}  // namespace kovra::runtime::store
