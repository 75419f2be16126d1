// Creation and upgrade of the history index. The journal triggers keep the index's bookkeeping in
// step with every write of the journal, so the index never needs to scan the journal to find work.

#include "kovra/agent_history/index_schema.hpp"

#include <string>

#include "index_schema_text.hpp"
#include "layout_sql.hpp"

namespace kovra::agent_history::index {
namespace {

// Builds the history index in the same database as the journal: bookkeeping tables, documents with
// two full-text tables over them, saved queries, and triggers on the journal's tables.
// `initialize` first records and checks the layout and version in `history_meta`, which its CHECK
// holds to one row, then drops an index of a lower version, and last creates whatever is absent.
// From then on the triggers queue work in `history_pending` and clear stale rows as the journal
// changes. `schema_text` returns the creation statements, without that of `history_meta`, and runs
// nothing.
constexpr std::string_view kMeta =
    "CREATE TABLE IF NOT EXISTS history_meta(id INTEGER PRIMARY KEY CHECK(id=1),layout TEXT NOT NULL,version INTEGER "
    "NOT NULL);";

// The full-text tables are external-content ones: they index the text but read it back from
// `history_documents` by `id`. The 'delete' command must be given the very text that was indexed,
// or FTS5 leaves stale terms behind. No trigger covers UPDATE, so a changed text has to be written
// as a delete and an insert. COALESCE is in the unique key because SQLite counts NULLs as
// distinct: without it, two otherwise equal rows with a NULL `output_ref` would both be let in.
constexpr std::string_view kIndexTables =
    "CREATE TABLE IF NOT EXISTS history_state(scope TEXT PRIMARY KEY,through_sequence INTEGER NOT NULL DEFAULT "
    "0,epoch INTEGER NOT NULL DEFAULT 0,last_error TEXT);"
    "CREATE TABLE IF NOT EXISTS history_pending(scope TEXT NOT NULL,sequence INTEGER NOT NULL,PRIMARY "
    "KEY(scope,sequence));"
    "CREATE TABLE IF NOT EXISTS history_gaps(scope TEXT NOT NULL,sequence INTEGER NOT NULL,output_ref TEXT NOT "
    "NULL,PRIMARY KEY(scope,sequence,output_ref));"
    "CREATE INDEX IF NOT EXISTS history_gaps_output ON history_gaps(scope,output_ref);"
    "CREATE TABLE IF NOT EXISTS history_progress(scope TEXT NOT NULL,sequence INTEGER NOT NULL,source_hash TEXT NOT "
    "NULL,next_document INTEGER NOT NULL,PRIMARY KEY(scope,sequence));"
    "CREATE TABLE IF NOT EXISTS history_documents(id INTEGER PRIMARY KEY,scope TEXT NOT NULL,sequence INTEGER NOT "
    "NULL,run_id TEXT NOT NULL,source TEXT NOT NULL,pointer TEXT NOT NULL,start INTEGER NOT NULL,text TEXT NOT "
    "NULL,source_hash TEXT NOT NULL,output_ref TEXT);"
    // Two stored outputs of one entry can hold the same field path, so the output is part of the
    // key; with the key on the path alone such an entry could never be indexed.
    "CREATE UNIQUE INDEX IF NOT EXISTS history_documents_key ON "
    "history_documents(scope,sequence,source,pointer,start,COALESCE(output_ref,''));"
    "CREATE INDEX IF NOT EXISTS history_documents_scope ON history_documents(scope,sequence);"
    "CREATE INDEX IF NOT EXISTS history_documents_output ON history_documents(scope,output_ref);"
    // A changed or removed output queues every entry whose documents came from it, in any scope:
    // without an index of the output alone that walked every document of the database.
    "CREATE INDEX IF NOT EXISTS history_documents_of_output ON history_documents(output_ref);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS history_terms USING "
    "fts5(text,content='history_documents',content_rowid='id',tokenize='unicode61 remove_diacritics 2');"
    "CREATE VIRTUAL TABLE IF NOT EXISTS history_trigrams USING "
    "fts5(text,content='history_documents',content_rowid='id',tokenize='trigram');"
    "CREATE TRIGGER IF NOT EXISTS history_documents_insert AFTER INSERT ON history_documents BEGIN INSERT INTO "
    "history_terms(rowid,text) VALUES(NEW.id,NEW.text); INSERT INTO history_trigrams(rowid,text) "
    "VALUES(NEW.id,NEW.text); END;"
    "CREATE TRIGGER IF NOT EXISTS history_documents_delete AFTER DELETE ON history_documents BEGIN INSERT INTO "
    "history_terms(history_terms,rowid,text) VALUES('delete',OLD.id,OLD.text); INSERT INTO "
    "history_trigrams(history_trigrams,rowid,text) VALUES('delete',OLD.id,OLD.text); END;";

// A changed payload or a deleted entry raises the scope's `epoch` and deletes the hits of its
// queries, while the `history_queries` rows stay; a newly inserted entry does neither. The cascade
// to the hits works only on a connection that enforces foreign keys.
constexpr std::string_view kQueryTables =
    "CREATE TABLE IF NOT EXISTS history_queries(id TEXT PRIMARY KEY,scope TEXT NOT NULL,fingerprint TEXT NOT "
    "NULL,epoch INTEGER NOT NULL,coverage TEXT NOT NULL,created_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_queries_scope ON history_queries(scope,created_at);"
    "CREATE TABLE IF NOT EXISTS history_hits(query_id TEXT NOT NULL REFERENCES history_queries(id) ON DELETE "
    "CASCADE,ordinal INTEGER NOT NULL,data TEXT NOT NULL,PRIMARY KEY(query_id,ordinal));";

// The triggers have to go too: left on the journal's tables they would name dropped tables and
// fail the next journal write, and IF NOT EXISTS would keep their old text. `history_meta` stays,
// since its row is updated afterwards. A table added to the schema needs its line here, or its old
// definition outlives an upgrade.
constexpr std::string_view kDropOld =
    "DROP TRIGGER IF EXISTS retrieval_source_insert;"
    "DROP TRIGGER IF EXISTS retrieval_source_update;"
    "DROP TRIGGER IF EXISTS retrieval_source_delete;"
    "DROP TRIGGER IF EXISTS retrieval_output_insert;"
    "DROP TRIGGER IF EXISTS retrieval_output_update;"
    "DROP TRIGGER IF EXISTS retrieval_output_delete;"
    "DROP TRIGGER IF EXISTS history_documents_insert;"
    "DROP TRIGGER IF EXISTS history_documents_delete;"
    "DROP TABLE IF EXISTS history_hits;"
    "DROP TABLE IF EXISTS history_queries;"
    "DROP TABLE IF EXISTS history_terms;"
    "DROP TABLE IF EXISTS history_trigrams;"
    "DROP TABLE IF EXISTS history_documents;"
    "DROP TABLE IF EXISTS history_progress;"
    "DROP TABLE IF EXISTS history_pending;"
    "DROP TABLE IF EXISTS history_state;"
    "DROP TABLE IF EXISTS history_gaps;";

// The scope backfill and the six journal triggers; {scope}, {entries} and {outputs} are the
// layout's names.
constexpr std::string_view kJournalTriggers =
    "INSERT OR IGNORE INTO history_state(scope) SELECT DISTINCT {scope} FROM {entries};"
    "CREATE TRIGGER IF NOT EXISTS retrieval_source_insert AFTER INSERT ON {entries} BEGIN "
    "INSERT OR IGNORE INTO history_state(scope) VALUES(NEW.{scope});"
    "UPDATE history_state SET last_error=NULL WHERE scope=NEW.{scope};"
    "INSERT OR IGNORE INTO history_pending VALUES(NEW.{scope},NEW.sequence);"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS retrieval_source_update AFTER UPDATE OF payload,{scope} ON {entries} BEGIN "
    "INSERT OR IGNORE INTO history_state(scope) VALUES(NEW.{scope});"
    "UPDATE history_state SET epoch=epoch+1,last_error=NULL WHERE scope IN (OLD.{scope},NEW.{scope});"
    "DELETE FROM history_hits WHERE query_id IN (SELECT id FROM history_queries WHERE scope IN "
    "(OLD.{scope},NEW.{scope}));"
    "DELETE FROM history_documents WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "DELETE FROM history_progress WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "DELETE FROM history_gaps WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "DELETE FROM history_pending WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "INSERT OR IGNORE INTO history_pending VALUES(NEW.{scope},NEW.sequence);"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS retrieval_source_delete AFTER DELETE ON {entries} BEGIN "
    "UPDATE history_state SET epoch=epoch+1,last_error=NULL WHERE scope=OLD.{scope};"
    "DELETE FROM history_hits WHERE query_id IN (SELECT id FROM history_queries WHERE scope=OLD.{scope});"
    "DELETE FROM history_documents WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "DELETE FROM history_progress WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "DELETE FROM history_gaps WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "DELETE FROM history_pending WHERE scope=OLD.{scope} AND sequence=OLD.sequence;"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS retrieval_output_insert AFTER INSERT ON {outputs} BEGIN "
    "INSERT OR IGNORE INTO history_pending SELECT scope,sequence FROM history_gaps WHERE scope=NEW.{scope} AND "
    "output_ref=NEW.id;"
    "UPDATE history_state SET last_error=NULL WHERE scope=NEW.{scope};"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS retrieval_output_update AFTER UPDATE ON {outputs} BEGIN "
    "UPDATE history_state SET epoch=epoch+1,last_error=NULL WHERE scope IN (OLD.{scope},NEW.{scope});"
    "INSERT OR IGNORE INTO history_pending SELECT scope,sequence FROM history_documents WHERE output_ref=OLD.id;"
    "DELETE FROM history_hits WHERE query_id IN (SELECT id FROM history_queries WHERE scope=OLD.{scope});"
    "DELETE FROM history_documents WHERE output_ref=OLD.id AND scope=OLD.{scope};"
    "DELETE FROM history_progress WHERE scope=OLD.{scope} AND sequence IN (SELECT sequence FROM history_pending "
    "WHERE scope=OLD.{scope});"
    "END;"
    "CREATE TRIGGER IF NOT EXISTS retrieval_output_delete AFTER DELETE ON {outputs} BEGIN "
    "UPDATE history_state SET epoch=epoch+1,last_error=NULL WHERE scope=OLD.{scope};"
    "INSERT OR IGNORE INTO history_pending SELECT scope,sequence FROM history_documents WHERE output_ref=OLD.id;"
    "DELETE FROM history_hits WHERE query_id IN (SELECT id FROM history_queries WHERE scope=OLD.{scope});"
    "DELETE FROM history_documents WHERE output_ref=OLD.id AND scope=OLD.{scope};"
    "DELETE FROM history_progress WHERE scope=OLD.{scope} AND sequence IN (SELECT sequence FROM history_pending "
    "WHERE scope=OLD.{scope});"
    "END;";

// The text starts with the scope backfill, so `history_state` must exist before it runs. For the
// desktop layout `NEW.{scope}` becomes `NEW.conversation_id`. If entry 7 moves from scope a to
// scope b, both epochs rise by one, the rows of (a,7) are deleted and (b,7) is queued. An inserted
// output queues again the entries whose `history_gaps` rows name it, and OR IGNORE keeps an
// already queued entry single.
std::string journal_triggers(IndexLayout layout) { return detail::layout_sql(kJournalTriggers, layout); }

// Writes the row only the first time. On later starts OR IGNORE leaves the stored layout and
// version as they are; replacing them would hide both a mismatch and a due upgrade.
Result<void> record_meta(sqlite::Database& db, IndexLayout layout) {
  KOVRA_TRY(auto insert, db.prepare("INSERT OR IGNORE INTO history_meta VALUES(1,?1,?2)"));
  KOVRA_TRY_VOID(insert.bind_text(1, names(layout).name));
  KOVRA_TRY_VOID(insert.bind_int64(2, kSchemaVersion));
  return insert.run();
}

// The stored version, once the stored layout and version are known to be acceptable.
Result<std::int64_t> accepted_version(sqlite::Database& db, IndexLayout layout) {
  KOVRA_TRY(auto read, db.prepare("SELECT layout,version FROM history_meta WHERE id=1"));
  KOVRA_TRY(const bool row, read.step());
  if (!row) return Error::coded(kLayoutOrVersionMismatch);
  const std::int64_t version = read.column_int64(1);
  // Versions from 1 to `kSchemaVersion` pass, and the caller decides what a lower one means. One
  // above it, such as `kSchemaVersion` + 1, is refused, so an index written by newer code is
  // neither dropped nor altered here.
  if (read.column_text(0) != names(layout).name || version < 1 || version > kSchemaVersion) {
    return Error::coded(kLayoutOrVersionMismatch);
  }
  return version;
}

// The version is raised only after the drop went through. If the drop fails, the old number stays
// and the next `initialize` tries again, which works on a half-dropped index because each
// statement says IF EXISTS.
Result<void> drop_old_index(sqlite::Database& db) {
  KOVRA_TRY_VOID(db.exec(kDropOld));
  KOVRA_TRY(auto update, db.prepare("UPDATE history_meta SET version=?1 WHERE id=1"));
  KOVRA_TRY_VOID(update.bind_int64(1, kSchemaVersion));
  return update.run();
}

}  // namespace

// Has to list the same parts in the same order as the end of `initialize`; a part added there
// belongs here as well.
std::string schema_text(IndexLayout layout) {
  return std::string(kIndexTables) + std::string(kQueryTables) + journal_triggers(layout);
}

// A failed read counts as not current, so a database without `history_meta` gives false, as do
// another layout and an older version. It looks at the record alone, not at whether the tables
// exist.
bool recorded_current(sqlite::Database& db, IndexLayout layout) {
  auto version = accepted_version(db, layout);
  return version && *version == kSchemaVersion;
}

// Can be repeated on a current index. It opens no transaction itself, so steps done before a
// failure stay unless the caller holds one.
Result<void> initialize(sqlite::Database& db, IndexLayout layout) {
  KOVRA_TRY_VOID(db.exec(kMeta));
  KOVRA_TRY_VOID(record_meta(db, layout));
  KOVRA_TRY(const std::int64_t version, accepted_version(db, layout));
  if (version < kSchemaVersion) KOVRA_TRY_VOID(drop_old_index(db));
  // IF NOT EXISTS leaves an existing table's definition alone, so a changed definition reaches old
  // databases only with a higher `kSchemaVersion`. After a drop the cursors start at 0 again, and
  // `reconcile` indexes the journal anew.
  KOVRA_TRY_VOID(db.exec(kIndexTables));
  KOVRA_TRY_VOID(db.exec(kQueryTables));
  return db.exec(journal_triggers(layout));
}

}  // namespace kovra::agent_history::index
