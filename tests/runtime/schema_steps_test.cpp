// The schema runner on a fresh database, on a database already current, on databases left by
// older builds (written here from their schema), and on a failing step.

#include <algorithm>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "kovra/agent_types/agents.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "runtime/state_test_support.hpp"

namespace kovra::runtime::store {
namespace {

using namespace kovra::runtime::store::testing;
using Rows = std::vector<std::string>;

// A failed query is reported here and then yields -1, which no count(*) can return, so the
// caller's comparison fails as well. ASSERT_TRUE would not compile here, because it returns
// without a value.
std::int64_t count(sqlite::Database& db, std::string_view sql) {
  auto n = db.query_int64(sql);
  EXPECT_TRUE(n) << n.error().message;
  return n ? *n : -1;
}

TEST(SchemaSteps, AFreshDatabaseGetsEveryStepInOrderAndEveryObject) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();

  Rows names;
  for (const auto& step : migrations::steps()) names.emplace_back(step.name);
  // A new step means changing this number, the last name below and the count of recorded steps.
  // The check is fatal because front() and back() need a list that is not empty.
  ASSERT_EQ(names.size(), 39u);
  EXPECT_EQ(names.front(), "base_schema");
  EXPECT_EQ(names.back(), "open_work_report_notes");
  // Rowids grow as rows are added, so this order is the order in which the steps were recorded,
  // and it must equal the order of the list.
  EXPECT_EQ(rows_of(db, "SELECT name FROM schema_migrations ORDER BY rowid"), names);
  // All 39 records carry the current version, the early steps included: on a fresh database a step
  // is recorded under the version being built.
  EXPECT_EQ(count(db, "SELECT count(*) FROM schema_migrations WHERE schema_version=21"), 39);
  EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key='schema_version'"), "21");

  // 21 base tables and 54 of the later steps, plus the runner's own and SQLite's sequence table.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT IN "
                      "('sqlite_sequence','schema_migrations')"),
            75);
  // SQLite makes its own indexes for PRIMARY KEY and UNIQUE and stores no text for them; the NULL
  // test keeps those out of the count.
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"), 58);
  EXPECT_EQ(count(db, "SELECT count(*) FROM sqlite_master WHERE type='trigger'"), 44);
  // The one configuration row exists from the start with the mirror off, which is why tests can
  // switch it on with a bare UPDATE.
  EXPECT_EQ(rows_of(db, "SELECT * FROM remote_configuration"), Rows{"1|0|{}"});
  // Columns added by later steps come last.
  EXPECT_EQ(rows_of(db, "SELECT group_concat(name, ',') FROM pragma_table_info('conversations')"),
            Rows{"id,title,created_at,updated_at,project_id"});
  // The position of a column matters, not just its presence: an INSERT without a column list and a
  // SELECT * both depend on it.
  EXPECT_EQ(rows_of(db, "SELECT group_concat(name, ',') FROM pragma_table_info('activities')"),
            Rows{"id,conversation_id,run_id,kind,title,detail,created_at,activity"});
  EXPECT_EQ(rows_of(db, "SELECT group_concat(name, ',') FROM pragma_table_info('remote_run_scopes')"),
            Rows{"command_id,grant_revision,permissions"});
}

// A new table is created with the columns later steps add to older ones; its stored text must be
// the one those steps' ALTER TABLE leaves, so that both kinds of database hold the same schema.
TEST(SchemaSteps, NewTablesHoldAddedColumnsAsTheirStepsAddThem) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  // Each column is written exactly as its definition must appear in the stored text, since the
  // comparison below is by character.
  const struct {
    std::string table;
    std::string column;
  } added[] = {{"conversations", "project_id TEXT REFERENCES projects(id)"},
               {"remote_run_scopes", "permissions TEXT"},
               {"agent_reports", "created_at TEXT"},
               {"activities", "activity TEXT"}};
  for (const auto& a : added) {
    SCOPED_TRACE(a.table);
    const std::string query = "SELECT sql FROM sqlite_master WHERE type='table' AND name='" + a.table + "'";
    const std::string created = text_of(store.connection(), query);
    // ALTER TABLE puts the new definition after a comma and before the closing bracket. For
    // activities the tail is ", activity TEXT)".
    const std::string tail = ", " + a.column + ")";
    // The cut below relies on this ending. If the column stood elsewhere or were spelled
    // otherwise, the rebuilt table would not be the older one.
    ASSERT_TRUE(created.ends_with(tail)) << created;
    // A bare database with no steps or triggers. The table named in REFERENCES need not exist in
    // it, as SQLite does not look for it when a column is declared.
    auto older = sqlite::Database::open(":memory:").value();
    // Takes the tail off and closes the bracket again, which gives the table as it was before the
    // column. The next line adds the column as an upgrade would, and SQLite's own rewritten text
    // becomes the yardstick.
    exec_ok(older, created.substr(0, created.size() - tail.size()) + ")");
    exec_ok(older, "ALTER TABLE " + a.table + " ADD COLUMN " + a.column);
    EXPECT_EQ(text_of(older, query), created);
  }
}

TEST(SchemaSteps, ConstraintsOfTheStoredFormatHold) {
  TempDir dir;
  Store handle = open_state(dir / "state.sqlite");
  auto store = lock_for_test(handle);
  auto& db = store.connection();
  // One valid row of each kind, for the statements below to collide with or refer to. Each of
  // those then breaks one rule, so a refusal can be put down to that rule.
  exec_ok(
      db,
      "INSERT INTO conversations(id, title, created_at, updated_at) VALUES('c', 't', 'x', 'x');"
      "INSERT INTO messages VALUES('m', 'c', 'user', 'hi', 'x');"
      "INSERT INTO runs(id, conversation_id, client_request_id, fingerprint, status, provider, model, created_at) "
      "VALUES('r', 'c', 'req', 'f', 'running', 'p', 'm', 'x');"
      "INSERT INTO agent_reports(id, parent_session, child_run, payload, delivery) VALUES('a1', 'c', 'r', '{}', 'q');"
      "INSERT INTO message_attachments(message_id, conversation_id, position, path, name, kind) "
      "VALUES('m', 'c', 0, '/a', 'a', 'file');");
  // In order: a second configuration row, a repeated client request id, a second report on the
  // same run, an attachment kind and an origin outside the allowed values, and the removal of a
  // conversation that other rows still refer to.
  const struct {
    const char* sql;
  } refused[] = {
      {"INSERT INTO remote_configuration VALUES(2, 0, '{}')"},
      {"INSERT INTO runs(id, conversation_id, client_request_id, fingerprint, status, provider, model, created_at) "
       "VALUES('r2', 'c', 'req', 'f', 'running', 'p', 'm', 'x')"},
      {"INSERT INTO agent_reports(id, parent_session, child_run, payload, delivery) VALUES('a2', 'c', 'r', '{}', 'q')"},
      {"INSERT INTO message_attachments(message_id, conversation_id, position, path, name, kind) "
       "VALUES('m', 'c', 1, '/b', 'b', 'link')"},
      {"INSERT INTO message_attachments(message_id, conversation_id, position, path, name, kind, origin) "
       "VALUES('m', 'c', 2, '/b', 'b', 'file', 'cloud')"},
      {"DELETE FROM conversations WHERE id='c'"},
  };
  for (const auto& c : refused) EXPECT_FALSE(db.exec(c.sql)) << c.sql;
  // Same parent and run as a1, yet accepted because the source differs: the source is part of what
  // makes a report unique.
  EXPECT_TRUE(db.exec("INSERT INTO agent_reports(id, parent_session, child_run, payload, delivery, source) "
                      "VALUES('a3', 'c', 'r', '{}', 'q', 'inbox')"));
  // Deleting a message takes its attachments with it.
  exec_ok(db, "DELETE FROM message_attachments WHERE 0; DELETE FROM messages WHERE id='m'");
  EXPECT_EQ(count(db, "SELECT count(*) FROM message_attachments"), 0);
}

// Flattens the schema text, the step records and the data that steps may touch into one list, so
// that two states compare with a single ==. The queries that can return several rows are ordered,
// as the comparison is by position.
Rows schema_state(sqlite::Database& db) {
  Rows state = rows_of(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  for (const char* sql : {"SELECT * FROM schema_migrations ORDER BY name", "SELECT count(*) FROM transcript",
                          "SELECT count(*) FROM remote_outbox", "SELECT id, content FROM messages ORDER BY id",
                          "SELECT id, title FROM conversations ORDER BY id"}) {
    for (auto& row : rows_of(db, sql)) state.push_back(std::move(row));
  }
  return state;
}

// Three opens: the first builds the schema and receives rows, the second lets the data steps work
// on those rows, and the third must find nothing left to do.
TEST(SchemaSteps, ASecondOpenChangesNothing) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  const std::string wrapped = agent_types::agents::from_parent("helper", "Tidy the folder");
  Rows before;
  {
    // The inner scope closes the database before it is opened again, so the next open starts from
    // what is in the file.
    Store handle = open_state(path);
    auto store = lock_for_test(handle);
    auto& db = store.connection();
    // With the mirror on, any write of a step would also leave an outbox row behind.
    exec_ok(db, "UPDATE remote_configuration SET enabled=1");
    // The wrapped text is bound, not pasted into the statement, so quotes in it need no escaping.
    auto ins = db.prepare(
        "INSERT INTO conversations(id, title, created_at, updated_at) VALUES('c', ?1, 'x', 'x');"
        "");
    ASSERT_TRUE(ins);
    ASSERT_TRUE(ins->bind_text(1, wrapped));
    ASSERT_TRUE(ins->run());
    auto msg = db.prepare("INSERT INTO messages VALUES('m', 'c', 'user', ?1, 'x')");
    ASSERT_TRUE(msg && msg->bind_text(1, wrapped) && msg->run());
  }
  {
    Store handle = open_state(path);
    auto store = lock_for_test(handle);  // rewrites the opening words and fills the transcript
    // Taken after the second open, because that open is expected to rewrite the message and the
    // title. Taken earlier, it would make the last comparison fail.
    before = schema_state(store.connection());
    EXPECT_EQ(text_of(store.connection(), "SELECT content FROM messages"), "Tidy the folder");
    EXPECT_EQ(text_of(store.connection(), "SELECT title FROM conversations"), "Tidy the folder");
  }
  Store handle = open_state(path);
  auto store = lock_for_test(handle);
  // Equal outbox counts also show that no step rewrote a message with the same text, which the
  // contents alone would not reveal.
  EXPECT_EQ(schema_state(store.connection()), before);
}

// What builds before holds, parent words and attachments left behind: the base tables, the older
// tables without the columns added since, and rows that the data steps act on.
std::string old_schema() {
  // Used twice below, as the title of c3 and as the content of m6, so that both places where the
  // parent's words were stored are covered.
  const std::string wrapped = agent_types::agents::from_parent("helper", "Sort the photos");
  std::string quoted;
  // Doubles each single quote, because the text goes into an SQL literal: it's becomes it''s.
  for (char c : wrapped) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  // The two base tables that have gained columns since come first, as those builds made them.
  return R"sql(
CREATE TABLE conversations(id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL);
CREATE TABLE activities(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL REFERENCES conversations(id),
  run_id TEXT NOT NULL REFERENCES runs(id), kind TEXT NOT NULL, title TEXT NOT NULL, detail TEXT,
  created_at TEXT NOT NULL);
)sql" + std::string(migrations::ddl::base_schema()) +
         R"sql(
CREATE TABLE device_invocations(id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, actor TEXT NOT NULL,
  owner TEXT NOT NULL, payload TEXT NOT NULL, state TEXT NOT NULL, result TEXT, created_at TEXT NOT NULL);
CREATE TABLE remote_receipts(id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, status TEXT NOT NULL, result TEXT,
  error TEXT, created_at TEXT NOT NULL);
CREATE TABLE remote_run_scopes(command_id TEXT PRIMARY KEY REFERENCES remote_receipts(id),
  grant_revision INTEGER NOT NULL);
CREATE TABLE conversation_submissions(sequence INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL REFERENCES conversations(id), message_id TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL, request TEXT NOT NULL, binding TEXT NOT NULL, status TEXT NOT NULL, run_id TEXT,
  error TEXT, created_at TEXT NOT NULL, event_sequence INTEGER NOT NULL DEFAULT 0);
CREATE TABLE agent_reports(id TEXT PRIMARY KEY, parent_session TEXT NOT NULL, child_run TEXT NOT NULL,
  payload TEXT NOT NULL, delivery TEXT NOT NULL, read_sequence INTEGER, released_by TEXT,
  source TEXT NOT NULL DEFAULT 'run');
INSERT INTO conversations VALUES('c1', 'Chat', 't1', 't1');
INSERT INTO conversations VALUES('c2', 'Other', 't1', 't1');
INSERT INTO conversations VALUES('c3', ')sql" +
         quoted + R"sql(', 't1', 't1');
INSERT INTO messages VALUES('m1', 'c1', 'user', 'hello', 't1');
INSERT INTO messages VALUES('m2', 'c1', 'user', 'with files', 't2');
INSERT INTO messages VALUES('m3', 'c1', 'user', 'more files', 't3');
INSERT INTO messages VALUES('m4', 'c1', 'user', 'broken', 't4');
INSERT INTO messages VALUES('m5', 'c2', 'user', 'kept', 't1');
INSERT INTO messages VALUES('m6', 'c3', 'user', ')sql" +
         quoted + R"sql(', 't1');
INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) VALUES('c2', 'r', 'message', '{}', 't1');
INSERT INTO runs VALUES('r1', 'c1', 'cmd-1', 'f', 'finished', 'p', 'm', NULL, 't1');
INSERT INTO run_configurations VALUES('r1', '{"permissions":{"mode":"ask"}}');
INSERT INTO remote_receipts VALUES('cmd-1', 'f', 'done', NULL, NULL, 't1');
INSERT INTO remote_run_scopes VALUES('cmd-1', 3);
INSERT INTO input_entries VALUES('cmd-1', 'c1', 'r1', 1);
INSERT INTO tool_invocations VALUES('inv-1', 'c1', 'r1', 'resp', 'call', 0, 1, 'shell', '{}',
  '{"contract":{"resource":"process"}}', 'executing', NULL, NULL);
INSERT INTO agent_reports(id, parent_session, child_run, payload, delivery) VALUES('rep', 'c1', 'r1', '{}', 'q');
INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, status,
  created_at) VALUES('s1', 'c1', 'm2', 'f', '{"permissions":{"attachments":[
    {"kind":"file","path":"/a.txt","name":"a.txt"},{"kind":"link","path":"/b","name":"b"},
    {"kind":"directory","path":"/d","name":"d"},"odd",{"kind":"file","path":7,"name":"n"}]}}', '{}', 'done', 't2');
INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, status,
  created_at) VALUES('s2', 'c1', 'm3', 'f', '{"permissions":{"attachments":[
    {"kind":"file","path":"/a.txt","name":"again"},{"kind":"file","path":"/e.txt","name":"e.txt"}]}}', '{}', 'done', 't3');
INSERT INTO conversation_submissions(id, conversation_id, message_id, fingerprint, request, binding, status,
  created_at) VALUES('s3', 'c1', 'm4', 'f', 'not json', '{}', 'done', 't4');
)sql";
}

TEST(SchemaSteps, OlderDatabasesUpgradeAndKeepTheirRows) {
  const struct {
    std::uint32_t version;
    // True where inv-1, still executing and with a process resource in its contract, must gain a
    // hold. Of the versions tried, only 17 expects it.
    bool adopts_holds;
    // True where the attachments listed in old submission requests must become rows. The three
    // versions below 21 expect it; a database already at 21 must not be filled again.
    bool fills_attachments;
  } cases[] = {{17, true, true}, {18, false, true}, {20, false, true}, {21, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    const auto path = dir / "state.sqlite";
    // A fatal failure inside the helper returns only from the helper. This wrapper ends the test
    // too, before a half-written file is opened.
    ASSERT_NO_FATAL_FAILURE(write_old_database(path, c.version, old_schema()));
    Store handle = open_state(path);
    auto store = lock_for_test(handle);
    auto& db = store.connection();

    EXPECT_EQ(text_of(db, "SELECT value FROM metadata WHERE key='schema_version'"), "21");
    EXPECT_EQ(count(db, "SELECT count(*) FROM messages"), 6);
    // The request of s3 is not JSON. It must neither stop the upgrade nor cost the row.
    EXPECT_EQ(count(db, "SELECT count(*) FROM conversation_submissions"), 3);
    // The old table had no permissions column. The value comes from the stored configuration of
    // r1, the run whose client request id is cmd-1, and the grant revision 3 is kept.
    EXPECT_EQ(rows_of(db, "SELECT command_id, grant_revision, permissions FROM remote_run_scopes"),
              Rows{"cmd-1|3|{\"mode\":\"ask\"}"});
    EXPECT_EQ(rows_of(db, "SELECT * FROM remote_run_sources"), Rows{"r1|cmd-1"});
    // The added column stays NULL for an old report; no time is made up for it.
    EXPECT_EQ(rows_of(db, "SELECT id, created_at FROM agent_reports"), Rows{"rep|<null>"});
    EXPECT_EQ(rows_of(db, "SELECT group_concat(name, ',') FROM pragma_table_info('conversations')"),
              Rows{"id,title,created_at,updated_at,project_id"});
    EXPECT_EQ(count(db, "SELECT count(*) FROM pragma_table_info('activities') WHERE name='activity'"), 1);
    // Only the plain message of the conversation without a transcript is filled in.
    EXPECT_EQ(rows_of(db, "SELECT conversation_id, run_id, kind, payload, created_at FROM transcript "
                          "WHERE conversation_id='c1' ORDER BY sequence"),
              Rows{"c1||message|{\"role\":\"user\",\"parts\":[{\"kind\":\"text\",\"text\":\"hello\"}]}|t1"});
    // c2 already had a transcript row, so its message m5 is not added to it.
    EXPECT_EQ(count(db, "SELECT count(*) FROM transcript WHERE conversation_id='c2'"), 1);
    // c3 had none, so its only message, m6, gives one row.
    EXPECT_EQ(count(db, "SELECT count(*) FROM transcript WHERE conversation_id='c3'"), 1);
    EXPECT_EQ(text_of(db, "SELECT content FROM messages WHERE id='m6'"), "Sort the photos");
    EXPECT_EQ(text_of(db, "SELECT title FROM conversations WHERE id='c3'"), "Sort the photos");

    // The hold is built from the invocation: its id, its run r1 and the resource named in its
    // contract.
    EXPECT_EQ(rows_of(db, "SELECT * FROM invocation_resource_holds"),
              c.adopts_holds ? Rows{"inv-1|r1|process"} : Rows{});
    // Positions are places in the request's list, gaps included. From s1, entries 0 and 2 are
    // kept, while the link at 1, the bare string at 3 and the numeric path at 4 are passed over.
    // From s2, /a.txt is left out because the same conversation already has it through m2, and
    // /e.txt keeps position 1.
    EXPECT_EQ(rows_of(db, "SELECT message_id, conversation_id, position, path, name, kind, size, mime, origin "
                          "FROM message_attachments ORDER BY rowid"),
              c.fills_attachments ? (Rows{"m2|c1|0|/a.txt|a.txt|file|<null>|<null>|local",
                                          "m2|c1|2|/d|d|directory|<null>|<null>|local",
                                          "m3|c1|1|/e.txt|e.txt|file|<null>|<null>|local"})
                                  : Rows{});
  }
}

TEST(SchemaSteps, AFailingStepIsNamedAndLeavesTheStoredVersion) {
  TempDir dir;
  const auto path = dir / "state.sqlite";
  // An older build's malformed table: the remote step cannot write its default row.
  write_old_database(path, 20, "CREATE TABLE remote_configuration(id INTEGER PRIMARY KEY);");
  // Store::open is called directly because the failure is the result wanted here.
  auto store = Store::open(path, key_text(kTestKey), schema_options());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().code, "data_migration_failed");
  ASSERT_TRUE(store.error().params);
  // The error code is the same whichever step fails; the parameter is what tells them apart.
  EXPECT_EQ(boost::json::serialize(*store.error().params), R"({"step":"remote"})");

  // Asks for the version already stored and supplies a migration that does nothing, so this open
  // shows the file as the failed one left it. The usual options would run into the same failing
  // step again.
  OpenOptions plain;
  plain.target_version = 20;
  plain.migrate = [](sqlite::Database&, std::uint32_t, std::uint32_t) { return ok(); };
  auto reopened = Store::open(path, key_text(kTestKey), std::move(plain));
  ASSERT_TRUE(reopened) << reopened.error().message;
  auto guard = lock_for_test(*reopened);
  EXPECT_EQ(text_of(guard.connection(), "SELECT value FROM metadata WHERE key='schema_version'"), "20");
  // The base schema comes first in the list and had made this table before the remote step failed.
  // Its absence shows that the earlier steps were undone along with the failing one.
  EXPECT_EQ(count(guard.connection(), "SELECT count(*) FROM sqlite_master WHERE name='conversations'"), 0);
}

// What earlier builds made and no read uses any more is dropped at the next open: the history's
// old objects, and the indexes turn reads went through, which give way to the ones they go
// through now.
TEST(SchemaSteps, ObsoleteObjectsAreDroppedOrReplaced) {
  const struct {
    const char* name;
    std::uint32_t version;
    std::string objects;
    // A ready-quoted list for the IN clause below. It names the old objects and their
    // replacements, so one query shows both what went and what came.
    std::string names;
    // The names that must exist after the open, in alphabetical order as the query returns them.
    // Any other name from the list must be gone.
    Rows left;
  } cases[] = {
      {"history objects", 20,
       "CREATE TABLE transcript_search(x);"
       "CREATE TRIGGER history_insert AFTER INSERT ON messages BEGIN SELECT 1; END;",
       "'transcript_search','history_insert'", {}},
      {"indexes of turn reads", 21,
       "CREATE INDEX transcript_requests ON transcript(conversation_id, sequence);"
       "CREATE INDEX runs_conversation_ids ON runs(conversation_id, id);"
       // The history's indexes as an earlier build left them, also holding its evidence condition.
       "CREATE INDEX transcript_history ON transcript(conversation_id, sequence, run_id, kind, payload) WHERE (" +
           run_evidence_condition() + ") IS NOT TRUE AND " + std::string(kSmallPayload) +
           ";"
           "CREATE INDEX transcript_history_large ON transcript(conversation_id, sequence) WHERE (" +
           run_evidence_condition() + ") IS NOT TRUE AND " + std::string(kLargePayload) + ";",
       "'transcript_requests','runs_conversation_ids','runs_conversation_states','transcript_history',"
       "'transcript_history_large','transcript_small_rows','transcript_large','transcript_request_rows',"
       "'transcript_request_large'",
       {"runs_conversation_states", "transcript_large", "transcript_request_large", "transcript_request_rows",
        "transcript_small_rows"}},
      {"an index of requests no read uses", 21,
       "CREATE INDEX transcript_request_sources ON transcript(conversation_id, sequence) WHERE kind='message' AND "
       "json_extract(payload, '$.role')='user';",
       "'transcript_request_sources','submission_attempts_submission'", {"submission_attempts_submission"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "state.sqlite";
    // The base tables come first, since the old triggers and indexes are declared on them.
    write_old_database(path, c.version, std::string(migrations::ddl::base_schema()) + c.objects);
    Store handle = open_state(path);
    auto store = lock_for_test(handle);
    // In the second case runs_conversation_ids is missing from the result and
    // runs_conversation_states is present, though only the former was written: the open dropped
    // one and made the other.
    EXPECT_EQ(
        rows_of(store.connection(), "SELECT name FROM sqlite_master WHERE name IN (" + c.names + ") ORDER BY name"),
        c.left);
  }
}

}  // namespace
}  // namespace kovra::runtime::store
