// The tables and indexes of the first schema step: conversations, messages, runs and what a run
// records, the transcript and the event feed. Column order is the stored format: writers insert
// positionally, so columns added later by other steps come after these. A new table already has
// them, written where the step's ALTER TABLE would put them (its text in the schema is the same):
// every ALTER TABLE makes SQLite parse the whole schema again. On an older table the step's probe
// still finds them missing and adds them.

#include "kovra/runtime/store/migrations.hpp"

namespace kovra::runtime::store::migrations::ddl {

// Returns one SQL script that creates what is missing and leaves existing tables alone, so it can
// run on a new database and again on an older one. Rows hang together by text ids: messages and
// runs name a conversation, and activities, approvals, actions, observations and provider usage
// name a run, with foreign keys. Events, transcript rows, summaries and tool invocations carry
// such ids without a foreign key, so they can exist without the row they name. The drops at the
// end take effect on each run, so a step that makes those triggers or transcript_search has to
// come after this script.
std::string_view base_schema() {
  // IF NOT EXISTS goes by name alone: a changed column list or index under an old name does
  // nothing to a database that already has that name. AUTOINCREMENT keeps SQLite from handing out
  // the sequence of a deleted row again: with 1 to 9 written and 9 deleted, the next event is 10
  // and a reader that stopped at 9 still gets it. It also makes the sqlite_sequence row that
  // event_cursor reads. Tables with a text primary key keep their hidden rowid, which row_marks
  // orders runs and messages by, so neither may become WITHOUT ROWID.
  static constexpr std::string_view kText = R"sql(
CREATE TABLE IF NOT EXISTS metadata(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conversations(
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
, project_id TEXT REFERENCES projects(id));
CREATE TABLE IF NOT EXISTS messages(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id),
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runs(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id),
  client_request_id TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  status TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS activities(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id),
  run_id TEXT NOT NULL REFERENCES runs(id),
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  detail TEXT,
  created_at TEXT NOT NULL
, activity TEXT);
CREATE TABLE IF NOT EXISTS approvals(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  action TEXT NOT NULL,
  reason TEXT NOT NULL,
  status TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS actions(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  action TEXT NOT NULL,
  status TEXT NOT NULL,
  result TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS run_configurations(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_checkpoints(
  run_id TEXT PRIMARY KEY REFERENCES runs(id),
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS observations(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id),
  run_id TEXT NOT NULL REFERENCES runs(id),
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS provider_usage(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL REFERENCES runs(id),
  payload TEXT NOT NULL,
  latency_ms INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS runtime_events(
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS transcript(
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  conversation_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS summaries(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  boundary INTEGER NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS input_entries(
  input_id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  consumer_run_id TEXT NOT NULL,
  sequence INTEGER NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS input_entries_consumer ON input_entries(consumer_run_id, sequence);
CREATE TABLE IF NOT EXISTS queued_inputs(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS task_grants(
  run_id TEXT NOT NULL,
  revision INTEGER NOT NULL,
  payload TEXT NOT NULL,
  PRIMARY KEY(run_id, revision)
);
CREATE TABLE IF NOT EXISTS model_streams(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  content TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS process_records(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  unit TEXT NOT NULL,
  status TEXT NOT NULL,
  payload TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS events_conversation_kind ON runtime_events(conversation_id, kind, sequence);
CREATE INDEX IF NOT EXISTS events_run_kind ON runtime_events(run_id, kind, sequence);
CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id);
CREATE INDEX IF NOT EXISTS activities_conversation ON activities(conversation_id);
CREATE INDEX IF NOT EXISTS model_streams_run ON model_streams(run_id);
CREATE INDEX IF NOT EXISTS queued_inputs_run ON queued_inputs(run_id, status);
CREATE INDEX IF NOT EXISTS runs_conversation ON runs(conversation_id);
CREATE INDEX IF NOT EXISTS actions_run ON actions(run_id);
CREATE INDEX IF NOT EXISTS transcript_conversation_sequence ON transcript(conversation_id, sequence);
CREATE INDEX IF NOT EXISTS transcript_run ON transcript(run_id, sequence);
CREATE INDEX IF NOT EXISTS summaries_conversation ON summaries(conversation_id);
CREATE TABLE IF NOT EXISTS tool_invocations(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  response_id TEXT NOT NULL,
  call_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  call_sequence INTEGER NOT NULL,
  tool TEXT NOT NULL,
  arguments TEXT NOT NULL,
  metadata TEXT,
  state TEXT NOT NULL,
  result TEXT,
  result_sequence INTEGER,
  UNIQUE(response_id, call_id)
);
CREATE INDEX IF NOT EXISTS invocations_run ON tool_invocations(run_id, call_sequence, ordinal);
CREATE INDEX IF NOT EXISTS invocations_pending ON tool_invocations(conversation_id, result_sequence, call_sequence);
CREATE TABLE IF NOT EXISTS tool_outputs(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS outputs_conversation ON tool_outputs(conversation_id, id);
DROP TRIGGER IF EXISTS history_insert;
DROP TRIGGER IF EXISTS history_delete;
DROP TRIGGER IF EXISTS history_update;
DROP TABLE IF EXISTS transcript_search;
)sql";
  // The view points into a string literal, which lives as long as the program, so a caller may
  // keep it. The text holds many statements and has to go to a call that runs them all; a single
  // SQLite prepare compiles just the first. Its UNIQUE constraints are rules for writers: a second
  // run with the same client_request_id is refused, and so is a second invocation with the same
  // response_id and call_id, while the same call_id under another response is accepted. SQLite
  // lets conversations refer to projects before that table exists, but with foreign keys enforced
  // it must exist before conversations are written.
  return kText;
}

}  // namespace kovra::runtime::store::migrations::ddl
