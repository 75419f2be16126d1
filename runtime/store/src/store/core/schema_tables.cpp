// The tables and indexes that the schema steps after the first one create: run store, skills,
// MCP, projects, the remote mirror, device tools, submissions, resources, Studios, agent links,
// message attachments and command files. Each text is one statement batch of its step. Columns a
// step adds to an older table are in the new table already, as in the first step's tables.

#include "kovra/runtime/store/process_records.hpp"
#include "kovra/runtime/store/recovery.hpp"
#include "kovra/runtime/store/run_status.hpp"
#include "kovra/runtime/store/submission_status.hpp"
#include "kovra/runtime/store/transcript.hpp"
#include "store/core/schema_steps.hpp"

namespace kovra::runtime::store::migrations::ddl {

const std::string_view kActionSteps = R"sql(
CREATE TABLE IF NOT EXISTS action_steps(
  invocation_id TEXT NOT NULL,
  step_index INTEGER NOT NULL,
  action TEXT NOT NULL,
  receipt TEXT,
  state TEXT NOT NULL,
  PRIMARY KEY(invocation_id, step_index)
);
)sql";

const std::string_view kResourceHolds = R"sql(
CREATE TABLE IF NOT EXISTS invocation_resource_holds(
  invocation_id TEXT NOT NULL,
  run_id TEXT NOT NULL,
  domain TEXT NOT NULL,
  PRIMARY KEY(invocation_id, domain)
);
CREATE INDEX IF NOT EXISTS invocation_hold_domain ON invocation_resource_holds(domain);
CREATE INDEX IF NOT EXISTS invocation_hold_owner ON invocation_resource_holds(run_id);
)sql";

const std::string_view kModelOperations = R"sql(
CREATE TABLE IF NOT EXISTS model_provider_operations(
  id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  response_id TEXT,
  state TEXT NOT NULL DEFAULT 'started'
);
CREATE INDEX IF NOT EXISTS model_operation_run ON model_provider_operations(run_id);
)sql";

const std::string_view kRunRecovery = R"sql(
CREATE TABLE IF NOT EXISTS run_recovery(
  run_id TEXT PRIMARY KEY,
  generation INTEGER NOT NULL,
  code TEXT NOT NULL,
  needs_confirmation INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS run_stop_requests(
  run_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS run_resume_requests(
  request_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  generation INTEGER NOT NULL
);
)sql";

const std::string_view kSkills = R"sql(
CREATE TABLE IF NOT EXISTS skill_origins(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  locator TEXT NOT NULL,
  reference TEXT
);
CREATE TABLE IF NOT EXISTS skill_installs(
  id TEXT PRIMARY KEY,
  status TEXT NOT NULL,
  payload TEXT
);
CREATE TABLE IF NOT EXISTS project_skill_trust(
  project TEXT PRIMARY KEY,
  identity TEXT NOT NULL
);
)sql";

const std::string_view kMcp = R"sql(
CREATE TABLE IF NOT EXISTS mcp_connections(
  id TEXT PRIMARY KEY,
  payload TEXT NOT NULL,
  status TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
)sql";

const std::string_view kProjects = R"sql(
CREATE TABLE IF NOT EXISTS projects(
  id TEXT PRIMARY KEY,
  root TEXT NOT NULL UNIQUE,
  payload TEXT NOT NULL,
  search_name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS project_requests(
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  state TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS conversation_folders(
  conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
  path TEXT NOT NULL
);
)sql";

const std::string_view kConversationProjects =
    "CREATE INDEX IF NOT EXISTS conversation_projects ON conversations(project_id, updated_at, id);";

const std::string_view kRemote = R"sql(
CREATE TABLE IF NOT EXISTS remote_configuration(
  id INTEGER PRIMARY KEY CHECK(id=1),
  enabled INTEGER NOT NULL,
  payload TEXT NOT NULL
);
INSERT OR IGNORE INTO remote_configuration(id, enabled, payload) VALUES(1, 0, '{}');
CREATE TABLE IF NOT EXISTS remote_conversation_state(
  id TEXT PRIMARY KEY,
  archived INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS remote_outbox(
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL,
  message_id TEXT,
  kind TEXT NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS remote_outbox_conversation ON remote_outbox(conversation_id, sequence);
CREATE INDEX IF NOT EXISTS conversations_page ON conversations(updated_at DESC, id DESC);
CREATE TABLE IF NOT EXISTS remote_receipts(
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  status TEXT NOT NULL,
  result TEXT,
  error TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS remote_run_scopes(
  command_id TEXT PRIMARY KEY REFERENCES remote_receipts(id),
  grant_revision INTEGER NOT NULL
, permissions TEXT);
)sql";

const std::string_view kRemoteRunSources = R"sql(
CREATE TABLE IF NOT EXISTS remote_run_sources(
  run_id TEXT NOT NULL REFERENCES runs(id),
  command_id TEXT NOT NULL REFERENCES remote_receipts(id),
  PRIMARY KEY(run_id, command_id)
);
)sql";

const std::string_view kDeviceTools = R"sql(
CREATE TABLE IF NOT EXISTS device_invocations(
  id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  actor TEXT NOT NULL,
  owner TEXT NOT NULL,
  payload TEXT NOT NULL,
  state TEXT NOT NULL,
  result TEXT,
  created_at TEXT NOT NULL
);
)sql";

// The newest change of a submission is asked on every submit and cancel: a partial index over
// the change events alone, on the same guarded term `latest_change` compares (json_extract fails
// on a malformed payload, which must not stop an insert or this step).
const std::string_view kSubmissionChangeIndex = R"sql(
CREATE INDEX IF NOT EXISTS events_submission_change ON runtime_events(
  (CASE WHEN json_valid(payload) THEN json_extract(payload,'$.receipt.submission_id') END), sequence)
  WHERE kind='conversation.submission.changed';
)sql";

// Before a delegated computer call runs, the journal is scanned for the rows of its account and
// cloud run (a recorded setup rejection, an earlier desktop call); without this index every such
// call reads the whole table, which grows with every delegated call.
const std::string_view kDeviceInvocationOwners = R"sql(
CREATE INDEX IF NOT EXISTS device_invocations_owner ON device_invocations(actor, owner);
)sql";

// The cloud runs that gave the device back: a call of one of them, however late the relay delivers
// it, must never make it the device's owner again, also after a restart.
const std::string_view kDeviceReleasedRuns = R"sql(
CREATE TABLE IF NOT EXISTS device_released_runs(
  cloud_run_id TEXT PRIMARY KEY,
  released_at TEXT NOT NULL
);
)sql";

// Rows looked up on every turn in tables that grow with every turn of every conversation: a run's
// newest activity, on every activity it records (the first of a turn's would otherwise read the
// whole table back to front), and the pending approvals, of a run at its end and of a conversation
// at a run's start. Approvals are found by their state first: a few are pending, and led by the
// run the conversation's lookup would probe every run the conversation ever had.
const std::string_view kRunLookups = R"sql(
CREATE INDEX IF NOT EXISTS activities_run ON activities(run_id);
CREATE INDEX IF NOT EXISTS approvals_pending ON approvals(status, run_id);
)sql";

const std::string_view kSubmissions = R"sql(
CREATE TABLE IF NOT EXISTS conversation_submissions(
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  conversation_id TEXT NOT NULL REFERENCES conversations(id),
  message_id TEXT NOT NULL UNIQUE,
  fingerprint TEXT NOT NULL,
  request TEXT NOT NULL,
  binding TEXT NOT NULL,
  status TEXT NOT NULL,
  run_id TEXT,
  error TEXT,
  created_at TEXT NOT NULL,
  event_sequence INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS submissions_conversation ON conversation_submissions(conversation_id, sequence);
CREATE INDEX IF NOT EXISTS submissions_run ON conversation_submissions(run_id, status);
CREATE TABLE IF NOT EXISTS conversation_bindings(
  conversation_id TEXT PRIMARY KEY REFERENCES conversations(id) ON DELETE CASCADE,
  payload TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS submission_attempts(
  id TEXT PRIMARY KEY,
  submission_id TEXT NOT NULL REFERENCES conversation_submissions(id) ON DELETE CASCADE,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS remote_submission_context(
  id TEXT PRIMARY KEY,
  command TEXT NOT NULL
);
)sql";

const std::string_view kResources = R"sql(
CREATE TABLE IF NOT EXISTS conversation_resources(
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  run_id TEXT NOT NULL,
  invocation_id TEXT NOT NULL UNIQUE,
  manifest TEXT NOT NULL,
  content BLOB NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS resources_message ON conversation_resources(conversation_id, message_id);
)sql";

const std::string_view kStudioInstalls = R"sql(
CREATE TABLE IF NOT EXISTS studio_installs(
  id TEXT PRIMARY KEY,
  studio_id TEXT NOT NULL UNIQUE,
  version TEXT NOT NULL,
  digest TEXT NOT NULL,
  manifest TEXT NOT NULL,
  icon TEXT,
  source TEXT NOT NULL,
  installed_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
)sql";

const std::string_view kStudioSettings = R"sql(
CREATE TABLE IF NOT EXISTS studio_settings(
  install TEXT PRIMARY KEY,
  studio TEXT NOT NULL DEFAULT '{}',
  desktop TEXT NOT NULL DEFAULT '{}',
  updated_at TEXT NOT NULL
);
)sql";

const std::string_view kStudioFoldersTrust = R"sql(
CREATE TABLE IF NOT EXISTS studio_folders(
  install TEXT NOT NULL,
  key TEXT NOT NULL,
  path TEXT NOT NULL,
  granted_at TEXT NOT NULL,
  PRIMARY KEY(install, key)
);
CREATE TABLE IF NOT EXISTS studio_trust(
  install TEXT PRIMARY KEY,
  digest TEXT NOT NULL,
  trusted_at TEXT NOT NULL
);
)sql";

const std::string_view kStudioReleases = R"sql(
CREATE TABLE IF NOT EXISTS studio_releases(
  install_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  version TEXT NOT NULL,
  digest TEXT NOT NULL,
  installed_at TEXT NOT NULL,
  levels TEXT NOT NULL,
  backups TEXT NOT NULL,
  PRIMARY KEY(install_id, seq)
);
)sql";

// The drafts table keeps the statement's exact text, four-space indentation and all.
const std::string_view kStudioDrafts = R"sql(
CREATE TABLE IF NOT EXISTS studio_drafts(
    project_id TEXT PRIMARY KEY,
    studio_id TEXT NOT NULL UNIQUE,
    created_at TEXT NOT NULL);
)sql";

const std::string_view kStudioConnections = R"sql(
CREATE TABLE IF NOT EXISTS studio_connections(
  install_id TEXT NOT NULL,
  key TEXT NOT NULL,
  configured_at TEXT NOT NULL,
  PRIMARY KEY(install_id, key)
);
)sql";

const std::string_view kRemoteController = R"sql(
CREATE TABLE IF NOT EXISTS remote_cache(
  key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS remote_cache_at ON remote_cache(kind, at);
CREATE TABLE IF NOT EXISTS remote_drafts(
  scope TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY(scope, key)
);
)sql";

const std::string_view kAgents = R"sql(
CREATE TABLE IF NOT EXISTS agent_links(
  child_session TEXT PRIMARY KEY,
  parent_session TEXT NOT NULL,
  parent_run TEXT NOT NULL,
  parent_invocation TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  depth INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  scope TEXT NOT NULL,
  report INTEGER NOT NULL DEFAULT 0,
  report_next INTEGER NOT NULL DEFAULT 0,
  write_scope TEXT,
  fork INTEGER NOT NULL DEFAULT 0,
  agent TEXT,
  UNIQUE(parent_session, name)
);
CREATE INDEX IF NOT EXISTS agent_links_parent ON agent_links(parent_session, state);
CREATE TABLE IF NOT EXISTS agent_reports(
  id TEXT PRIMARY KEY,
  parent_session TEXT NOT NULL,
  child_run TEXT NOT NULL,
  payload TEXT NOT NULL,
  delivery TEXT NOT NULL,
  read_sequence INTEGER,
  released_by TEXT,
  source TEXT NOT NULL DEFAULT 'run'
, created_at TEXT);
CREATE UNIQUE INDEX IF NOT EXISTS agent_reports_run ON agent_reports(child_run) WHERE source='run';
CREATE INDEX IF NOT EXISTS agent_reports_waiting ON agent_reports(parent_session, delivery);
CREATE TABLE IF NOT EXISTS agent_parent_runs(
  run_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS agent_report_runs(
  run_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS agent_inbox(
  id TEXT PRIMARY KEY,
  child_session TEXT NOT NULL,
  text TEXT NOT NULL,
  mode TEXT NOT NULL,
  state TEXT NOT NULL,
  run TEXT
);
CREATE INDEX IF NOT EXISTS agent_inbox_waiting ON agent_inbox(child_session, state);
)sql";

const std::string_view kMessageAttachments = R"sql(
CREATE TABLE IF NOT EXISTS message_attachments(
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  conversation_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  path TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('file','directory')),
  size INTEGER,
  mime TEXT,
  origin TEXT NOT NULL DEFAULT 'local' CHECK(origin IN ('local','remote')),
  PRIMARY KEY(message_id, position)
);
CREATE INDEX IF NOT EXISTS message_attachments_conversation ON message_attachments(conversation_id);
CREATE INDEX IF NOT EXISTS message_attachments_path ON message_attachments(message_id, path);
)sql";

const std::string_view kCommandFiles = R"sql(
CREATE TABLE IF NOT EXISTS command_files(
  invocation_id TEXT NOT NULL,
  path TEXT NOT NULL,
  size INTEGER NOT NULL,
  PRIMARY KEY(invocation_id, path)
);
)sql";

// A start's recovery looks for what a process that stopped left unsettled (live runs, open
// submissions, model operations still started, calls without a result, device calls under way,
// processes still running) and for inline screenshots past their retention.
// Each of these indexes holds only such rows, under the condition the recovery's query gives, so a
// start reads what it settles rather than every row the history has kept.
const std::string& startup_indexes() {
  static const std::string ddl =
      "CREATE INDEX IF NOT EXISTS runs_live ON runs(status) WHERE status IN " + std::string(kLiveRunStatuses) +
      ";\nCREATE INDEX IF NOT EXISTS submissions_open ON conversation_submissions(status) WHERE status IN " +
      std::string(kOpenSubmissionStatusList) +
      ";\nCREATE INDEX IF NOT EXISTS provider_operations_started ON model_provider_operations(state) WHERE "
      "state='started';\nCREATE INDEX IF NOT EXISTS transcript_images ON transcript(created_at) WHERE " +
      std::string(kInlineImageProbe) +
      ";\nCREATE INDEX IF NOT EXISTS invocations_unsettled ON tool_invocations(call_sequence, ordinal) WHERE "
      "result_sequence IS NULL;\nCREATE INDEX IF NOT EXISTS device_invocations_unfinished ON "
      "device_invocations(state) WHERE result IS NULL;\nCREATE INDEX IF NOT EXISTS process_records_live ON "
      "process_records(status) WHERE status IN " +
      std::string(kLiveProcessStatuses) + ";\n";
  return ddl;
}

// The rows of the transcript that hold a run's evidence note (run_evidence_condition), by
// conversation and sequence with their run: a turn's reads of its history leave other runs' notes
// out by this index, never reading them. (Its indexes of requests and of runs by conversation
// were replaced by those of turn_read_covers; a database that has them loses them there.)
const std::string& turn_read_indexes() {
  static const std::string ddl =
      "CREATE INDEX IF NOT EXISTS " + std::string(kEvidenceIndex) + " ON transcript(conversation_id, sequence, run_id) "
      "WHERE " + run_evidence_condition() + ";\n";
  return ddl;
}

// What a turn reads of a long conversation, packed densely: its runs' states by run, so a page
// of history asks for hundreds of them without reading the runs' rows (this index takes over from
// the one of runs by conversation and id alone), and the person's requests split by their
// payload's size (kSmallPayload): the small ones with their payloads, the large ones by position.
// The size comes first in each condition: a large row (a run's evidence note, tens of kilobytes
// written every turn) is never parsed for an index it cannot be in.
const std::string& turn_read_covers() {
  static const std::string ddl = [] {
    const std::string small(kSmallPayload);
    const std::string large(kLargePayload);
    const std::string request(kRequestCondition);
    return "CREATE INDEX IF NOT EXISTS runs_conversation_states ON runs(conversation_id, id, status);\n"
           "DROP INDEX IF EXISTS runs_conversation_ids;\n"
           "CREATE INDEX IF NOT EXISTS " + std::string(kRequestRowsIndex) + " ON transcript(conversation_id, sequence, "
           "run_id, kind, payload) WHERE " + small + " AND " + request + ";\nCREATE INDEX IF NOT EXISTS " +
           std::string(kRequestLargeIndex) + " ON transcript(conversation_id, sequence) WHERE " + large + " AND " +
           request + ";\nDROP INDEX IF EXISTS transcript_requests;\n";
  }();
  return ddl;
}

// A turn's history rows by their payload's size alone, the small ones with their payloads, the
// large ones by position (the notes a page leaves out are found through kEvidenceIndex). The
// history indexes of earlier builds also held a condition on the evidence notes, which no read
// states any more, so nothing could use them: they go.
const std::string& history_size_covers() {
  static const std::string ddl =
      "DROP INDEX IF EXISTS transcript_history;\nDROP INDEX IF EXISTS transcript_history_large;\n"
      "CREATE INDEX IF NOT EXISTS " + std::string(kSmallRowsIndex) + " ON transcript(conversation_id, sequence, "
      "run_id, kind, payload) WHERE " + std::string(kSmallPayload) + ";\nCREATE INDEX IF NOT EXISTS " +
      std::string(kLargeRowsIndex) + " ON transcript(conversation_id, sequence) WHERE " + std::string(kLargePayload) +
      ";\n";
  return ddl;
}

// What the plans of a turn's statements and of a start's need of the schema, so that none walks a
// table that grows with the person's history. The index of requests the first builds read by
// serves no read now (theirs ask for replayed inputs too) and parsed every message written. A
// submission's attempts are found by their submission, which its start asks for and each removal
// of a submission through its foreign key; a helper's report by the run that released it, as a
// run's end asks; the helpers with messages or reports waiting and those interrupted, which a
// start looks for, by indexes of only those rows.
const std::string& turn_plans() {
  static const std::string ddl =
      "DROP INDEX IF EXISTS transcript_request_sources;\n"
      "CREATE INDEX IF NOT EXISTS submission_attempts_submission ON submission_attempts(submission_id);\n"
      "CREATE INDEX IF NOT EXISTS agent_reports_released ON agent_reports(released_by) WHERE released_by IS NOT "
      "NULL;\n"
      "CREATE INDEX IF NOT EXISTS agent_reports_pending ON agent_reports(parent_session) WHERE delivery='pending';\n"
      "CREATE INDEX IF NOT EXISTS agent_inbox_pending ON agent_inbox(child_session) WHERE state='pending';\n"
      "CREATE INDEX IF NOT EXISTS agent_links_interrupted ON agent_links(child_session) WHERE kind='helper' AND "
      "state='interrupted';\n";
  return ddl;
}

// The settled runs still without their `run.finished` (a kill came between a run's end and its
// announcement), kept by triggers as runs end, start again or go and as the announcements are
// written or removed, so a start announces them without looking at every run. The fill takes the
// runs a database already holds, once.
const std::string& unannounced_runs() {
  const std::string ended(kEndedRunStatuses);
  const std::string unannounced = "NOT EXISTS(SELECT 1 FROM runtime_events e WHERE e.run_id=";
  static const std::string ddl =
      "CREATE TABLE IF NOT EXISTS runs_unannounced(run_id TEXT PRIMARY KEY) WITHOUT ROWID;\n"
      "INSERT OR IGNORE INTO runs_unannounced(run_id) SELECT r.id FROM runs r WHERE r.status IN " + ended +
      " AND " + unannounced + "r.id AND e.kind='run.finished');\n"
      "CREATE TRIGGER IF NOT EXISTS runs_unannounced_added AFTER INSERT ON runs WHEN new.status IN " + ended +
      " BEGIN INSERT OR IGNORE INTO runs_unannounced(run_id) SELECT new.id WHERE " + unannounced +
      "new.id AND e.kind='run.finished'); END;\n"
      "CREATE TRIGGER IF NOT EXISTS runs_unannounced_ended AFTER UPDATE OF status ON runs WHEN new.status IN " +
      ended + " AND old.status NOT IN " + ended +
      " BEGIN INSERT OR IGNORE INTO runs_unannounced(run_id) SELECT new.id WHERE " + unannounced +
      "new.id AND e.kind='run.finished'); END;\n"
      "CREATE TRIGGER IF NOT EXISTS runs_unannounced_live AFTER UPDATE OF status ON runs WHEN new.status NOT IN " +
      ended + " BEGIN DELETE FROM runs_unannounced WHERE run_id=new.id; END;\n"
      "CREATE TRIGGER IF NOT EXISTS runs_unannounced_gone AFTER DELETE ON runs BEGIN DELETE FROM runs_unannounced "
      "WHERE run_id=old.id; END;\n"
      "CREATE TRIGGER IF NOT EXISTS runs_unannounced_told AFTER INSERT ON runtime_events WHEN "
      "new.kind='run.finished' BEGIN DELETE FROM runs_unannounced WHERE run_id=new.run_id; END;\n"
      "CREATE TRIGGER IF NOT EXISTS runs_unannounced_untold AFTER DELETE ON runtime_events WHEN "
      "old.kind='run.finished' BEGIN INSERT OR IGNORE INTO runs_unannounced(run_id) SELECT r.id FROM runs r WHERE "
      "r.id=old.run_id AND r.status IN " + ended + " AND " + unannounced +
      "r.id AND e.kind='run.finished'); END;\n";
  return ddl;
}

}  // namespace kovra::runtime::store::migrations::ddl
