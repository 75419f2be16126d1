// The store handle's companion state (capabilities, change counters), its metadata operations,
// its timestamps and its transaction helpers.

#include <sqlite3.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "kovra/runtime/store/connection_state.hpp"
#include "kovra/runtime/store/store.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;

// A store whose metadata holds `capabilities` (no row when empty) before it is opened.
Result<Store> store_with_capabilities(const TempDir& dir, const std::string& capabilities) {
  // The store is opened twice. The first open leaves a database with a metadata table to write
  // into, and its handle and lock end with the inner block, so the second open starts afresh and
  // reads the row just written.
  const auto path = dir / "state.sqlite";
  {
    auto store = open_store(path);
    if (!store) return std::move(store).error();
    // An empty string means no row at all, which is how a caller gets the defaults.
    if (!capabilities.empty()) {
      auto locked = lock_for_test(*store);
      // The text is bound, not pasted into the statement, so the quotes in the JSON cases need no
      // escaping.
      auto stmt = locked.connection().prepare("INSERT INTO metadata VALUES('capabilities', ?1)");
      if (!stmt) return std::move(stmt).error();
      (void)stmt->bind_text(1, capabilities);
      if (auto r = stmt->run(); !r) return std::move(r).error();
    }
  }
  // The result goes back unchecked, because a refusal to open is what several cases expect.
  return open_store(path);
}

TEST(StoreState, CapabilitiesAreReadAtOpen) {
  // Two stored shapes are accepted. An object names its values, and an array gives them by
  // position in the order browser, computer, web_search. The first two are required and the third
  // defaults to true, so "[false,true]" reads as {false, true, true}. An unknown key, a repeated
  // key, a fourth element or a value that is not a boolean makes the open fail instead of falling
  // back to the defaults.
  const struct {
    std::string stored;
    bool opens;
    Capabilities expected;
  } cases[] = {
      {"", true, {true, true, true}},
      {R"({"browser":false,"computer":true,"web_search":false})", true, {false, true, false}},
      {R"({"browser":true,"computer":false})", true, {true, false, true}},
      {R"({"browser":true})", false, {}},
      {R"({"computer":true})", false, {}},
      {R"({"browser":true,"computer":true,"x":1})", false, {}},
      {R"({"browser":true,"computer":true,"browser":false})", false, {}},
      {"[false,true]", true, {false, true, true}},
      {"[true,true,false]", true, {true, true, false}},
      {"[true]", false, {}},
      {"[true,true,true,true]", false, {}},
      {R"({"browser":"yes","computer":true})", false, {}},
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's row out of the next.
    TempDir dir;
    auto store = store_with_capabilities(dir, c.stored);
    // This has to be an ASSERT: the lines below read the store or its error, and each exists in
    // only one of the two outcomes.
    ASSERT_EQ(static_cast<bool>(store), c.opens) << c.stored;
    if (c.opens) {
      EXPECT_EQ(lock_for_test(*store).state().capabilities, c.expected) << c.stored;
    } else {
      EXPECT_EQ(store.error().code, "json") << c.stored;
    }
  }
}

TEST(StoreState, CountChangeFollowsTheTableRule) {
  // The expected counter depends on the operation as well as the table: a remote_receipts row
  // counts when inserted or deleted but not when updated. The schema name matters too, so a table
  // called runs in temp or aux is not counted.
  const struct {
    int op;
    const char* db;
    const char* table;
    std::optional<Counter> counter;
  } cases[] = {
      {SQLITE_INSERT, "main", "runs", Counter::run_state},
      {SQLITE_UPDATE, "main", "task_grants", Counter::run_state},
      {SQLITE_DELETE, "main", "run_recovery", Counter::run_state},
      {SQLITE_INSERT, "main", "run_stop_requests", Counter::run_state},
      {SQLITE_INSERT, "main", "remote_run_sources", Counter::run_state},
      {SQLITE_INSERT, "main", "remote_receipts", Counter::run_state},
      {SQLITE_DELETE, "main", "remote_receipts", Counter::run_state},
      {SQLITE_UPDATE, "main", "remote_receipts", std::nullopt},
      {SQLITE_UPDATE, "main", "remote_run_scopes", Counter::remote},
      {SQLITE_INSERT, "main", "remote_configuration", Counter::remote},
      {SQLITE_DELETE, "main", "skill_access_revocations", Counter::skill_access},
      {SQLITE_INSERT, "main", "messages", std::nullopt},
      {SQLITE_INSERT, "temp", "runs", std::nullopt},
      {SQLITE_INSERT, "aux", "runs", std::nullopt},
  };
  // The function is called directly with the operation, schema and table names, so no database is
  // needed here; the next test covers the path through a real connection.
  for (const auto& c : cases) EXPECT_EQ(count_change(c.op, c.db, c.table), c.counter) << c.db << "." << c.table;
}

TEST(StoreState, HooksFeedTheChangeCounters) {
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store);
  auto locked = lock_for_test(*store);
  sqlite::Database& db = locked.connection();
  // This reference comes from the locked store's state, so the lock is held to the end of the
  // test.
  const ChangeCounters& counters = *locked.state().counters;
  // The values are joined in the order run_state, remote, skill_access, steering, so one
  // comparison also shows that the other counters stayed put.
  const auto values = [&] {
    return std::to_string(counters.value(Counter::run_state)) + "," + std::to_string(counters.value(Counter::remote)) +
           "," + std::to_string(counters.value(Counter::skill_access)) + "," +
           std::to_string(counters.value(Counter::steering));
  };
  EXPECT_EQ(values(), "0,0,0,0");
  // Counting is per row, not per statement: one INSERT of two rows takes run_state from 0 to 2.
  exec_ok(db, "INSERT INTO runs VALUES('r1', 'running'), ('r2', 'running')");
  EXPECT_EQ(values(), "2,0,0,0");
  exec_ok(db, "INSERT INTO remote_receipts VALUES('c1', 'new')");
  // Of these three statements only the receipt's insert counts, so run_state goes from 2 to 3.
  exec_ok(db, "UPDATE remote_receipts SET state = 'done'");
  exec_ok(db, "INSERT INTO notes(body) VALUES('not counted')");
  EXPECT_EQ(values(), "3,0,0,0");
  // A rollback that takes back no counted row advances nothing; one that takes back any advances
  // all four, whatever it changed.
  {
    // The transaction is never committed, so it rolls back when tx leaves the block; the values
    // are read after that.
    auto tx = locked.transaction();
    ASSERT_TRUE(tx);
    exec_ok(db, "INSERT INTO notes(body) VALUES('rolled back')");
  }
  EXPECT_EQ(values(), "3,0,0,0");
  {
    auto tx = locked.transaction();
    ASSERT_TRUE(tx);
    // This update moves no counter when it runs, as the same kind of update showed above, yet
    // taking it back moves all four by one: 3,0,0,0 becomes 4,1,1,1.
    exec_ok(db, "UPDATE remote_receipts SET state = 'again'");
  }
  EXPECT_EQ(values(), "4,1,1,1");
  // The one note left is the one written outside a transaction, which proves that the first block
  // really rolled back.
  EXPECT_EQ(text_of(db, "SELECT count(*) FROM notes"), "1");
}

// On the real schema: the statements that rewrite or delete a conversation's transcript rows, or
// name an earlier row as an input, advance that conversation's revision and no other's; appends
// advance none. Changes of actions, approvals and process records, and a run leaving its
// conversation, advance the recall counter; a run's status does not. A rollback that takes back a counted row
// advances all, one that takes back none advances none.
TEST(StoreState, TranscriptRevisionsAndTheRecallCounterFollowTheirRows) {
  // The flags say whether each value differs after the statement, not by how much.
  struct Case {
    const char* statement;
    bool c1, c2, recall;
  };
  // The setup gives c1 transcript row 1 and c2 row 2. Entry i1 names the row appended just before
  // it, so nothing advances, while i2 names row 1 from the setup and advances c1. In the last case
  // the committed action advances recall, but the rollback after it leaves c1 and c2 alone: rows
  // already committed do not count towards a later rollback.
  const Case cases[] = {
      {"INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message','{}','t')",
       false, false, false},
      {"UPDATE transcript SET payload='{\"role\":\"user\"}' WHERE sequence=1", true, false, false},
      {"UPDATE transcript SET kind='agent_report' WHERE conversation_id='c2'", false, true, false},
      {"DELETE FROM transcript WHERE sequence=2", false, true, false},
      {"INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message','{}','t');"
       "INSERT INTO input_entries VALUES('i1','c1','r1',last_insert_rowid())",
       false, false, false},
      {"INSERT INTO input_entries VALUES('i2','c1','r1',1)", true, false, false},
      {"INSERT INTO actions VALUES('a1','r1','{}','executing',NULL,'t')", false, false, true},
      {"UPDATE runs SET status='completed' WHERE id='r1'", false, false, false},
      {"DELETE FROM runs WHERE id='r2'", false, false, true},
      {"BEGIN; INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message',"
       "'{}','t'); ROLLBACK",
       true, true, true},
      {"BEGIN; UPDATE runs SET status='completed' WHERE id='r1'; ROLLBACK", true, true, true},
      // A rollback that takes back no counted row, as the history index's given-up steps do.
      {"BEGIN; INSERT INTO metadata(key,value) VALUES('k','v'); ROLLBACK", false, false, false},
      {"BEGIN; INSERT INTO actions VALUES('a2','r1','{}','executing',NULL,'t'); COMMIT; BEGIN; "
       "INSERT INTO metadata(key,value) VALUES('k','v'); ROLLBACK",
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // Each case gets its own database, so row numbers start again at 1 and no case sees another's
    // changes.
    TempDir dir;
    Store store = open_state(dir / "state.sqlite");
    auto locked = lock_for_test(store);
    auto& db = locked.connection();
    exec_ok(db,
            "INSERT INTO conversations(id,title,created_at,updated_at) VALUES('c1','a','t','t'),('c2','b','t','t');"
            "INSERT INTO runs VALUES('r1','c1','q1','f','running','p','m',NULL,'t'),"
            "('r2','c2','q2','f','completed','p','m',NULL,'t');"
            "INSERT INTO transcript(conversation_id,run_id,kind,payload,created_at) VALUES('c1','r1','message','{}',"
            "'t'),('c2','r2','message','{}','t')");
    const auto& counters = *locked.state().counters;
    // The baselines are taken after the setup, whose own inserts may already have moved the
    // counters.
    const auto c1 = counters.transcripts().of("c1");
    const auto c2 = counters.transcripts().of("c2");
    const auto recall = counters.value(Counter::recall);
    // A case may hold several statements, including its own BEGIN and ROLLBACK, and they run in
    // one call on the connection that holds the setup.
    exec_ok(db, c.statement);
    EXPECT_EQ(counters.transcripts().of("c1") != c1, c.c1);
    EXPECT_EQ(counters.transcripts().of("c2") != c2, c.c2);
    EXPECT_EQ(counters.value(Counter::recall) != recall, c.recall);
  }
}

TEST(StoreState, MetadataSettingsAndPendingQuestions) {
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store);
  auto locked = lock_for_test(*store);
  sqlite::Database& db = locked.connection();

  // There are two layers to tell apart: the read succeeds, and the optional inside it is empty
  // because the key has no row. A row with an empty value gives a present, empty string.
  auto absent = locked.metadata("nothing here");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  exec_ok(db, "INSERT INTO metadata VALUES('empty', '')");
  EXPECT_EQ(locked.metadata("empty").value(), std::optional<std::string>(""));

  // With no settings row, the read succeeds and gives default settings.
  auto settings = locked.settings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(*settings, agent_types::settings::Settings{});
  exec_ok(db, R"(INSERT INTO metadata VALUES('settings', '{"provider":"anthropic","model":"m","locale":"en"}'))");
  // The same locked store is asked again and must see the new row, so an earlier answer may not be
  // reused.
  settings = locked.settings();
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(settings->provider, "anthropic");
  EXPECT_EQ(settings->locale, "en");
  // The JSON is cut off after the colon. Damaged settings must give an error, not the defaults,
  // and the failed read must leave the stored text as it was.
  exec_ok(db, "UPDATE metadata SET value = '{\"provider\":' WHERE key = 'settings'");
  EXPECT_FALSE(locked.settings());
  EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key = 'settings'"), "{\"provider\":");

  exec_ok(db, "INSERT INTO metadata VALUES('answering:q1', '1'), ('answering:q2', '1')");
  // The answer tells whether a row was removed, so a second call for the same question gives
  // false, as does a question that never had one. Clearing q1 must leave q2's row in place.
  EXPECT_EQ(locked.clear_answering("q1").value(), true);
  EXPECT_EQ(locked.clear_answering("q1").value(), false);
  EXPECT_EQ(locked.clear_answering("unknown").value(), false);
  EXPECT_EQ(text_of(db, "SELECT group_concat(key) FROM metadata WHERE key LIKE 'answering:%'"), "answering:q2");
}

TEST(StoreState, TransactionsOfTheStore) {
  TempDir dir;
  auto store = open_store(dir / "state.sqlite");
  ASSERT_TRUE(store);
  auto locked = lock_for_test(*store);
  sqlite::Database& db = locked.connection();
  {
    // No transaction is open yet, so this call begins one and owns it.
    auto own = locked.transaction_or_join(sqlite::Begin::immediate);
    ASSERT_TRUE(own);
    EXPECT_TRUE(own->owns());
    exec_ok(db, "INSERT INTO notes(body) VALUES('kept')");
    {
      // Inside the open transaction the same call only joins, since SQLite refuses a nested BEGIN.
      // The joined handle ends without a commit, and that must not roll back the owner's work:
      // "kept too" survives through the owner's commit.
      auto joined = locked.transaction_or_join();
      ASSERT_TRUE(joined);
      EXPECT_FALSE(joined->owns());
      exec_ok(db, "INSERT INTO notes(body) VALUES('kept too')");
    }
    ASSERT_TRUE(own->commit());
  }
  {
    // Left without a commit, an owned transaction rolls back at the end of the block and returns
    // the connection to autocommit.
    auto unfinished = locked.transaction(sqlite::Begin::exclusive);
    ASSERT_TRUE(unfinished);
    exec_ok(db, "INSERT INTO notes(body) VALUES('dropped')");
  }
  EXPECT_TRUE(db.autocommit());
  EXPECT_EQ(text_of(db, "SELECT group_concat(body) FROM notes"), "kept,kept too");
}

TEST(StoreState, TimestampText) {
  using namespace std::chrono;
  const auto base = sys_days{year{2026} / March / 1} + hours{8} + minutes{15} + seconds{30};
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing. 1000
  // microseconds are one millisecond and give .001, while 1000 nanoseconds need six digits,
  // .000001.
  const struct {
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {nanoseconds{0}, "2026-03-01T08:15:30+00:00"},
      {milliseconds{123}, "2026-03-01T08:15:30.123+00:00"},
      {microseconds{123456}, "2026-03-01T08:15:30.123456+00:00"},
      {nanoseconds{123456789}, "2026-03-01T08:15:30.123456789+00:00"},
      {microseconds{1000}, "2026-03-01T08:15:30.001+00:00"},
      {nanoseconds{1000}, "2026-03-01T08:15:30.000001+00:00"},
      {nanoseconds{1}, "2026-03-01T08:15:30.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(base + c.fraction), c.text);
  EXPECT_EQ(format_rfc3339(sys_days{year{1999} / December / 31} + hours{23} + minutes{59} + seconds{59}),
            "1999-12-31T23:59:59+00:00");
  // The clock's fraction varies in length, so only fixed parts are checked: the UTC offset at the
  // end and the T at index 10, right after the ten characters of the date.
  const std::string now = now_rfc3339();
  EXPECT_TRUE(now.ends_with("+00:00")) << now;
  EXPECT_EQ(now[10], 'T');
}

}  // namespace
}  // namespace kovra::runtime::store
