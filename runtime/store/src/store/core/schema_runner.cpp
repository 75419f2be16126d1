// The schema runner: every named step in table order, then the record of step names and the
// stored version. A failed step becomes `data_migration_failed` naming it; the open rolls the
// whole transaction back, so no partial step survives.

#include <algorithm>
#include <chrono>
#include <iterator>

#include <boost/json.hpp>

#include "kovra/agent_skills/registry_store.hpp"
#include "kovra/runtime/logging/runtime_log.hpp"
#include "kovra/runtime/store/migrations.hpp"
#include "kovra/runtime/store/open_work_reports.hpp"
#include "kovra/runtime/store/recall_rows.hpp"
#include "kovra/runtime/store/resource_holds.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "store/core/schema_steps.hpp"

namespace kovra::runtime::store::migrations {
namespace {

Result<bool> has_column(sqlite::Database& db, std::string_view pragma_sql, std::string_view column) {
  KOVRA_TRY(auto stmt, db.prepare(pragma_sql));
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return false;
    if (stmt.column_text(1) == column) return true;
  }
}

Result<void> base_schema(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::base_schema()); }

Result<void> history_index(sqlite::Database& db, std::uint32_t, const Hooks& hooks) {
  // An empty hook counts as success, and record_steps still writes the step's name. A database
  // opened without the hook therefore passes for one that ran it; the step is among the reopen
  // steps too, so a later open with the hook set calls it then.
  return hooks.history_index ? hooks.history_index(db) : ok();
}

Result<void> core_steps(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kActionSteps); }

Result<void> core_resources(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // core_steps has just run this same batch in a full pass, so its statements must bear being run
  // twice on one database.
  KOVRA_TRY_VOID(db.exec(ddl::kActionSteps));
  return db.exec(ddl::kResourceHolds);
}

Result<void> core_model_receipts(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::kModelOperations);
}

Result<void> core_run_recovery(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kRunRecovery); }
// The skills library owns its tables.
Result<void> core_skills(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return agent_skills::sqlite::initialize(db);
}
Result<void> skills(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kSkills); }

// Cloud-sourced skills never stay enabled across a start. A descriptor that is not JSON is left
// alone rather than failing every open.
Result<void> disable_cloud_skills(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // Shared by the probe and the update, both of which have skill_registry as the outer table the
  // subquery refers to. Matching the hash as well as scope and id means the revision the registry
  // points at decides: a skill with an older cloud revision but a current one from elsewhere stays
  // enabled.
  constexpr std::string_view kEnabledCloud =
      "enabled<>0 AND EXISTS(SELECT 1 FROM skill_revisions r WHERE r.scope=skill_registry.scope AND "
      "r.id=skill_registry.id AND r.hash=skill_registry.hash AND json_valid(r.descriptor) AND "
      "json_extract(r.descriptor, '$.source')='cloud')";
  return store::detail::exec_if_any(
      db, "SELECT EXISTS(SELECT 1 FROM skill_registry WHERE " + std::string(kEnabledCloud) + ")",
      "UPDATE skill_registry SET enabled=0 WHERE " + std::string(kEnabledCloud));
}

// The full pass makes the tables and then disables. The reopen list has an entry of the same name
// that goes straight to disable_cloud_skills, so work added here that must happen at every open
// has to be reachable from there as well.
Result<void> mcp(sqlite::Database& db, std::uint32_t previous, const Hooks& hooks) {
  KOVRA_TRY_VOID(db.exec(ddl::kMcp));
  return disable_cloud_skills(db, previous, hooks);
}

Result<void> projects(sqlite::Database& db, std::uint32_t, const Hooks&) {
  KOVRA_TRY_VOID(db.exec(ddl::kProjects));
  // SQLite has no IF NOT EXISTS for ADD COLUMN, and adding a column twice is an error, so the step
  // looks first. Conversations already stored get NULL, thus no project; the last batch runs once
  // the column is sure to be there.
  KOVRA_TRY(const bool present, has_column(db, "PRAGMA table_info(conversations)", "project_id"));
  if (!present)
    KOVRA_TRY_VOID(db.exec("ALTER TABLE conversations ADD COLUMN project_id TEXT REFERENCES projects(id);"));
  return db.exec(ddl::kConversationProjects);
}

// Only pairs whose run exists: a dangling input entry must not fail the open for good.
Result<void> fill_remote_run_sources(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // Runs again at every open, so OR IGNORE passes over the pairs already stored. The probe asks
  // only whether any receipt exists, not whether a pair is lacking. Where the table's key lets in
  // just one of several pairs, the entry with the lowest sequence comes first and is the one kept.
  return store::detail::exec_if_any(
      db, "SELECT EXISTS(SELECT 1 FROM remote_receipts)",
      "INSERT OR IGNORE INTO remote_run_sources(run_id, command_id) SELECT e.consumer_run_id, e.input_id "
      "FROM input_entries e WHERE e.input_id IN (SELECT id FROM remote_receipts) "
      "AND e.consumer_run_id IN (SELECT id FROM runs) ORDER BY e.sequence");
}

Result<void> remote(sqlite::Database& db, std::uint32_t previous, const Hooks& hooks) {
  KOVRA_TRY_VOID(db.exec(ddl::kRemote));
  KOVRA_TRY(const bool present, has_column(db, "PRAGMA table_info(remote_run_scopes)", "permissions"));
  if (!present) {
    KOVRA_TRY_VOID(db.exec("ALTER TABLE remote_run_scopes ADD COLUMN permissions TEXT;"));
    // No WHERE is needed: the column was added by the statement before, so no value can be
    // overwritten. A scope whose command matches no run, or whose run's configuration is not valid
    // JSON, stays NULL, as the subquery then yields no row. Later passes find the column and leave
    // the values alone.
    KOVRA_TRY_VOID(db.exec(
        "UPDATE remote_run_scopes SET permissions=(SELECT json_extract(c.payload, '$.permissions') FROM runs r "
        "JOIN run_configurations c ON c.run_id=r.id WHERE r.client_request_id=remote_run_scopes.command_id "
        "AND json_valid(c.payload))"));
  }
  // The table must exist before the fill inserts into it. On reopen the fill runs alone, relying
  // on a full pass having made the table.
  KOVRA_TRY_VOID(db.exec(ddl::kRemoteRunSources));
  KOVRA_TRY_VOID(fill_remote_run_sources(db, previous, hooks));
  return db.exec(ddl::remote_triggers());
}

Result<void> device_tools(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kDeviceTools); }

Result<void> legacy_resource_ownership(sqlite::Database& db, std::uint32_t previous, const Hooks&) {
  return holds::recover_legacy(db, previous);
}

Result<void> submissions(sqlite::Database& db, std::uint32_t, const Hooks&) {
  KOVRA_TRY_VOID(db.exec(ddl::kSubmissions));
  return db.exec(ddl::submission_trigger());
}

Result<void> resources(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kResources); }

// The probe asks for one message the fill would copy; inserting into the transcript is costly to
// prepare (the history index's triggers), and almost every open finds none.
Result<void> transcript_backfill(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // A conversation is copied whole or not at all: one transcript row is enough to pass over it,
  // which keeps a repeat from doubling messages. Messages tied to a submission are left out. A
  // message with role user and content hi becomes
  // {"role":"user","parts":[{"kind":"text","text":"hi"}]}. MATERIALIZED has the list of
  // conversations worked out once, and the order by rowid keeps the messages in the order they
  // were stored.
  return store::detail::exec_if_any(
      db,
      "SELECT EXISTS(SELECT 1 FROM conversations c WHERE NOT EXISTS(SELECT 1 FROM transcript t WHERE "
      "t.conversation_id=c.id) AND EXISTS(SELECT 1 FROM messages m WHERE m.conversation_id=c.id AND NOT EXISTS("
      "SELECT 1 FROM conversation_submissions s WHERE s.message_id=m.id)))",
      "WITH missing AS MATERIALIZED (SELECT c.id FROM conversations c WHERE NOT EXISTS("
      "SELECT 1 FROM transcript t WHERE t.conversation_id=c.id)) "
      "INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) "
      "SELECT m.conversation_id, '', 'message', json_object('role', m.role, 'parts', "
      "json_array(json_object('kind', 'text', 'text', m.content))), m.created_at FROM messages m "
      "WHERE m.conversation_id IN (SELECT id FROM missing) AND NOT EXISTS("
      "SELECT 1 FROM conversation_submissions s WHERE s.message_id=m.id) ORDER BY m.rowid");
}

Result<void> studios(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // The first batch that fails ends the loop, and the error names the step studios, not the batch.
  for (auto batch : {ddl::kStudioInstalls, ddl::kStudioSettings, ddl::kStudioFoldersTrust, ddl::kStudioReleases,
                     ddl::kStudioDrafts, ddl::kStudioConnections}) {
    KOVRA_TRY_VOID(db.exec(batch));
  }
  return ok();
}

Result<void> remote_controller(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::kRemoteController);
}

Result<void> agents(sqlite::Database& db, std::uint32_t, const Hooks&) {
  KOVRA_TRY_VOID(db.exec(ddl::kAgents));
  // A table made before the column existed is not changed by a CREATE with IF NOT EXISTS, so the
  // column is added here. Reports already in it keep a NULL time, which readers must expect.
  KOVRA_TRY(const bool present, has_column(db, "PRAGMA table_info(agent_reports)", "created_at"));
  if (!present) KOVRA_TRY_VOID(db.exec("ALTER TABLE agent_reports ADD COLUMN created_at TEXT"));
  return ok();
}

Result<void> remote_agent_helpers(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // The trigger doubles as the mark that the deletions below were queued. Without this check a
  // second pass would queue them all again, since the outbox rows they look for are still there,
  // the new deletions among them.
  KOVRA_TRY(const auto exists,
            db.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='trigger' AND "
                           "name='remote_outbox_agent_helper')"));
  if (exists != 0) return ok();
  // Queues a deletion for each helper link whose child session has some row in the outbox; a
  // helper that was never put there gets none. The trigger is made after this, so a failure here
  // leaves no mark that the work was done.
  KOVRA_TRY_VOID(db.exec(
      "INSERT INTO remote_outbox(id, conversation_id, kind, created_at) SELECT lower(hex(randomblob(16))), "
      "l.child_session, 'deleted', strftime('%Y-%m-%dT%H:%M:%fZ','now') FROM agent_links l WHERE l.kind='helper' "
      "AND EXISTS(SELECT 1 FROM remote_outbox o WHERE o.conversation_id=l.child_session) ORDER BY l.rowid"));
  return db.exec(ddl::helper_trigger());
}

Result<void> remote_agent_cards(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::agent_card_triggers());
}

Result<void> remote_agent_conversations(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::agent_conversation_triggers());
}

Result<void> remote_agent_groups(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::agent_group_triggers());
}

Result<void> activity_steps(sqlite::Database& db, std::uint32_t, const Hooks&) {
  KOVRA_TRY(const auto present,
            db.query_int64("SELECT EXISTS(SELECT 1 FROM pragma_table_info('activities') WHERE name='activity')"));
  if (present != 0) return ok();
  return db.exec("ALTER TABLE activities ADD COLUMN activity TEXT;");
}

Result<void> command_files(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kCommandFiles); }

Result<void> submission_change_index(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::kSubmissionChangeIndex);
}

Result<void> device_invocation_owners(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::kDeviceInvocationOwners);
}

Result<void> run_lookups(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::kRunLookups); }

Result<void> device_released_runs(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::kDeviceReleasedRuns);
}

Result<void> startup_indexes(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::startup_indexes());
}

Result<void> unannounced_runs(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::unannounced_runs());
}

// The batches of this step, startup_indexes, turn_read_covers, history_size_covers and turn_plans
// are also searched as text by creating() in the check of pinned objects. A named index must keep
// the exact form CREATE INDEX IF NOT EXISTS, its name and a space, and where several batches make
// one name the last in batches() counts.
Result<void> turn_read_indexes(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::turn_read_indexes());
}

Result<void> turn_read_covers(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::turn_read_covers());
}

Result<void> history_size_covers(sqlite::Database& db, std::uint32_t, const Hooks&) {
  return db.exec(ddl::history_size_covers());
}

Result<void> turn_plans(sqlite::Database& db, std::uint32_t, const Hooks&) { return db.exec(ddl::turn_plans()); }

// The recall's tables are filled once, as they are made; their triggers keep them from then on.
Result<void> open_work_reads(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // Asked before the batch runs, because afterwards the table exists either way and a new one
  // could not be told from an old one.
  KOVRA_TRY(const auto made, db.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                            "name='" + std::string(recall::kConversationActions) + "')"));
  KOVRA_TRY_VOID(db.exec(ddl::recall_reads()));
  // The triggers see only actions inserted from now on; this brings in those already stored. The
  // fill empties both tables and reads every action, a cost that grows with the history, so it is
  // not repeated once the table is there.
  if (made == 0) KOVRA_TRY_VOID(db.exec(ddl::recall_fill()));
  return db.exec(ddl::open_calls());
}

// The reports an earlier build stored are noted once, as superseded, as the table is made.
Result<void> open_work_report_notes(sqlite::Database& db, std::uint32_t, const Hooks&) {
  // Must come before the table is made, for the answer decides whether the earlier reports are
  // noted. Noting them again on a later pass would also take in reports stored since.
  KOVRA_TRY(const auto made, db.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                            "name='" + std::string(recall::kOpenWorkReports) + "')"));
  KOVRA_TRY_VOID(db.exec(ddl::report_notes()));
  if (made != 0) return ok();
  return recall::note_earlier_reports(db);
}

// The order is the order of execution, so a step goes after those whose tables it uses. Names are
// stored in each database: renaming or adding one makes every existing database lack a name, and
// its next open runs the whole table again. Steps must therefore bear repetition. Names must also
// be unique, or the count in every_step_recorded could never reach the table's size and every open
// would be a full pass.
constexpr Step kSteps[] = {
    {"base_schema", base_schema},
    {"history_index", history_index},
    {"core_steps", core_steps},
    {"core_resources", core_resources},
    {"core_model_receipts", core_model_receipts},
    {"core_run_recovery", core_run_recovery},
    {"core_skills", core_skills},
    {"skills", skills},
    {"mcp", mcp},
    {"projects", projects},
    {"remote", remote},
    {"device_tools", device_tools},
    {"legacy_resource_ownership", legacy_resource_ownership},
    {"submissions", submissions},
    {"resources", resources},
    {"transcript_backfill", transcript_backfill},
    {"studios", studios},
    {"remote_controller", remote_controller},
    {"agents", agents},
    {"remote_agent_helpers", remote_agent_helpers},
    {"remote_agent_cards", remote_agent_cards},
    {"remote_agent_conversations", remote_agent_conversations},
    {"remote_agent_groups", remote_agent_groups},
    {"agent_parent_words", agent_parent_words},
    {"activity_steps", activity_steps},
    {"message_attachments", message_attachments},
    {"command_files", command_files},
    {"submission_change_index", submission_change_index},
    {"device_invocation_owners", device_invocation_owners},
    {"run_lookups", run_lookups},
    {"startup_indexes", startup_indexes},
    {"unannounced_runs", unannounced_runs},
    {"turn_read_indexes", turn_read_indexes},
    {"turn_read_covers", turn_read_covers},
    {"history_size_covers", history_size_covers},
    {"turn_plans", turn_plans},
    {"device_released_runs", device_released_runs},
    {"open_work_reads", open_work_reads},
    {"open_work_report_notes", open_work_report_notes},
};

// A database already at the current version holds every object of the steps: an open runs again
// only the steps that act on rows written since the last one, and the history index's own, which
// keeps a version of its own; the rest of the schema text is not parsed anew.
constexpr Step kReopenSteps[] = {
    {"history_index", history_index},
    {"mcp", disable_cloud_skills},
    {"remote", fill_remote_run_sources},
    {"transcript_backfill", transcript_backfill},
    {"agent_parent_words", agent_parent_words},
};

// Whether every step has run on this database; one that says it is current but lacks some (made
// by another program) still gets them all.
Result<bool> every_step_recorded(sqlite::Database& db) {
  KOVRA_TRY(const auto exists, db.query_int64("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND "
                                              "name='schema_migrations')"));
  // A new database has no record yet; without this answer the prepare below would fail on the
  // missing table.
  if (exists == 0) return false;
  KOVRA_TRY(auto stmt, db.prepare("SELECT name FROM schema_migrations"));
  std::size_t found = 0;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    const std::string_view name = stmt.column_text(0);
    // Names this table does not know count for nothing, so they cannot stand in for a missing one.
    // With 39 steps, a record of 38 known names and one unknown gives 38, and the answer is false.
    // The primary key on the name keeps a step from counting twice.
    found += std::any_of(std::begin(kSteps), std::end(kSteps), [&](const Step& s) { return s.name == name; }) ? 1 : 0;
  }
  return found == std::size(kSteps);
}

Result<void> record_steps(sqlite::Database& db, std::uint32_t target) {
  KOVRA_TRY_VOID(db.exec(
      "CREATE TABLE IF NOT EXISTS schema_migrations(name TEXT PRIMARY KEY, schema_version INTEGER NOT NULL, "
      "applied_at TEXT NOT NULL)"));
  // DO NOTHING keeps the first record: a step's version and time tell when it was first recorded,
  // not when it last ran.
  KOVRA_TRY(auto insert, db.prepare("INSERT INTO schema_migrations(name, schema_version, applied_at) "
                                    "VALUES(?1, ?2, ?3) ON CONFLICT(name) DO NOTHING"));
  for (const Step& step : kSteps) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets before it binds.
    insert.reset();
    KOVRA_TRY_VOID(insert.bind_text(1, step.name));
    KOVRA_TRY_VOID(insert.bind_int64(2, target));
    KOVRA_TRY_VOID(insert.bind_text(3, now_rfc3339()));
    KOVRA_TRY_VOID(insert.run());
  }
  // Unlike the step rows, the version is overwritten, so it holds the target of the latest full
  // pass.
  KOVRA_TRY(auto version, db.prepare("INSERT INTO metadata(key, value) VALUES('schema_version', ?1) "
                                     "ON CONFLICT(key) DO UPDATE SET value=excluded.value"));
  KOVRA_TRY_VOID(version.bind_text(1, std::to_string(target)));
  return version.run();
}

}  // namespace

// The span points into a constant of static storage and stays valid for the life of the program.
std::span<const Step> steps() { return kSteps; }

// Keeps the cause's message but not its code. A step remote that fails with "no such table: runs"
// gives "Data migration failed at step remote: no such table: runs", and the step's name also goes
// into the parameters, so a caller need not take it out of the text.
Error step_failed(std::string_view step, const Error& cause) {
  boost::json::object params;
  params["step"] = boost::json::string_view(step.data(), step.size());
  return Error::coded("data_migration_failed",
                      "Data migration failed at step " + std::string(step) + ": " + cause.message, std::move(params));
}

namespace {

// A step that takes longer than this is named in the runtime's log with its time: the first open
// of a long history by a build that indexes it anew waits seconds, and the person waiting can see
// for what.
constexpr auto kLongStep = std::chrono::milliseconds(250);

Result<void> run_step(sqlite::Database& db, const Step& step, std::uint32_t previous, const Hooks& hooks) {
  // The steady clock does not jump when the system's time is set, so the measured time cannot turn
  // negative or grow by it.
  const auto started = std::chrono::steady_clock::now();
  auto done = step.run(db, previous, hooks);
  // A failed step leaves here, before the timing, and is never logged as a long one.
  if (!done) return step_failed(step.name, done.error());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The time is cut to whole milliseconds: 249.9 ms counts as 249 and stays silent, 250 is logged.
  if (took >= kLongStep) {
    logging::event(logging::Level::info, json::Object{{"event", "schema_step"},
                                                      {"step", step.name},
                                                      {"elapsed_ms", static_cast<std::int64_t>(took.count())}});
  }
  return ok();
}

}  // namespace

Result<void> run(sqlite::Database& db, std::uint32_t previous, std::uint32_t target, const Hooks& hooks) {
  KOVRA_TRY(const bool current, every_step_recorded(db));
  // Both must hold. Equal versions with a name missing lead to the full pass, and so does a
  // differing version even when every name is recorded.
  if (previous == target && current) {
    for (const Step& step : kReopenSteps) {
      KOVRA_TRY_VOID(run_step(db, step, previous, hooks));
    }
    // Nothing is recorded on this path, as the names and the version are already stored as they
    // should be.
    return remake_pinned_objects(db);
  }
  for (const Step& step : kSteps) {
    KOVRA_TRY_VOID(run_step(db, step, previous, hooks));
  }
  // Runs after the steps because IF NOT EXISTS leaves alone an index or trigger that exists under
  // the same name with another definition; this check compares the text and replaces it. An object
  // it cannot make is logged and does not stop the open; a failed read of the schema does.
  KOVRA_TRY_VOID(remake_pinned_objects(db));
  // Comes last, so that names and version are written only once every step has succeeded.
  return record_steps(db, target);
}

std::function<Result<void>(sqlite::Database&, std::uint32_t, std::uint32_t)> migrate(Hooks hooks) {
  // The returned function owns the hooks, so it can outlive the caller's copy and be called more
  // than once; whatever the hooks themselves refer to must live as long.
  return [hooks = std::move(hooks)](sqlite::Database& db, std::uint32_t previous, std::uint32_t target) {
    return run(db, previous, target, hooks);
  };
}

}  // namespace kovra::runtime::store::migrations
