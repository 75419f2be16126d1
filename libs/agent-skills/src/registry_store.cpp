// The skill registry over the state database's skill tables.

#include "kovra/agent_skills/registry_store.hpp"

#include "kovra/agent_skills/revision_rules.hpp"
#include "store_statements.hpp"

namespace kovra::agent_skills::sqlite {
namespace {

using detail::bound;
using detail::exec;

// skill_revisions keeps the texts of many revisions per skill, while skill_registry points to one
// of them per scope and id. IF NOT EXISTS leaves an existing table as it is, so editing a column
// here does not alter a database that already has the table.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS skill_revisions(scope TEXT NOT NULL,id TEXT NOT NULL,hash TEXT NOT NULL,"
    "bundle TEXT NOT NULL,descriptor TEXT NOT NULL,PRIMARY KEY(scope,id,hash));"
    "CREATE TABLE IF NOT EXISTS skill_registry(scope TEXT NOT NULL,id TEXT NOT NULL,hash TEXT NOT NULL,"
    "enabled INTEGER NOT NULL DEFAULT 1,PRIMARY KEY(scope,id));"
    "CREATE TABLE IF NOT EXISTS skill_runs(run TEXT PRIMARY KEY,scope TEXT NOT NULL,capabilities TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS skill_snapshots(run TEXT NOT NULL,id TEXT NOT NULL,hash TEXT NOT NULL,"
    "active INTEGER NOT NULL DEFAULT 0,PRIMARY KEY(run,id));"
    "CREATE TABLE IF NOT EXISTS skill_operations(run TEXT NOT NULL,request TEXT NOT NULL,result TEXT NOT NULL,"
    "fingerprint TEXT NOT NULL,PRIMARY KEY(run,request));"
    "CREATE TABLE IF NOT EXISTS skill_resume_bindings(run TEXT PRIMARY KEY,previous TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS skill_access_requirements(scope TEXT PRIMARY KEY);"
    "CREATE TABLE IF NOT EXISTS skill_access_revocations(run TEXT NOT NULL,id TEXT NOT NULL,hash TEXT NOT NULL,"
    "PRIMARY KEY(run,id,hash));"
    "CREATE INDEX IF NOT EXISTS skill_scope_registry ON skill_registry(scope,id);";

// The leading space lets this follow a select list directly. An inner join drops a registry row
// whose revision row is missing, and ?1 must be bound to the scope.
constexpr std::string_view kRegistryJoin =
    " FROM skill_registry r JOIN skill_revisions v ON v.scope=r.scope AND v.id=r.id AND v.hash=r.hash"
    " WHERE r.scope=?1 ORDER BY r.id";

// Insert, or rewrite the stored texts of the same (scope, id, key).
Result<void> store_revision(Connection& db, std::string_view scope, const std::string& key,
                            const std::string& bundle, const SkillRevision& revision) {
  const std::string descriptor = revision.descriptor.to_json();
  return exec(db,
              "INSERT INTO skill_revisions(scope,id,hash,bundle,descriptor) VALUES(?1,?2,?3,?4,?5) "
              "ON CONFLICT(scope,id,hash) DO UPDATE SET bundle=excluded.bundle,descriptor=excluded.descriptor",
              scope, revision.descriptor.id, key, bundle, descriptor);
}

}  // namespace

Result<void> initialize(Connection& db) { return db.exec(kSchema); }

// For callers that already hold a transaction: the revision row and the registry row are written
// by separate statements and belong together. Nothing is written until the revision has passed
// validate().
Result<void> install_in_transaction(Connection& db, std::string_view scope, const SkillRevision& revision) {
  KOVRA_TRY_VOID(revision.validate());
  if (scope.empty()) return Error::coded(kScopeMissing);
  // The key covers the revision label as well as the content hash, so the same files under a new
  // label get a row of their own.
  const std::string key = operations::revision_key(revision.descriptor);
  KOVRA_TRY_VOID(store_revision(db, scope, key, revision.to_json(), revision));
  // On conflict only the hash moves, so a skill that was disabled stays disabled when a new
  // revision is installed. A first install takes the column default and is enabled. The earlier
  // revision's row remains in skill_revisions.
  return exec(db,
              "INSERT INTO skill_registry(scope,id,hash) VALUES(?1,?2,?3) "
              "ON CONFLICT(scope,id) DO UPDATE SET hash=excluded.hash",
              scope, revision.descriptor.id, key);
}

// Wraps both writes in one unit; commit is reached only when each of them has succeeded.
Result<void> install(Connection& db, std::string_view scope, const SkillRevision& revision) {
  KOVRA_TRY(auto unit, detail::Unit::begin(db));
  KOVRA_TRY_VOID(install_in_transaction(db, scope, revision));
  return unit.commit();
}

// Stores a revision's texts without touching skill_registry, so it neither installs the skill nor
// changes which revision is current.
Result<void> cache_revision(Connection& db, std::string_view scope, const SkillRevision& revision) {
  KOVRA_TRY_VOID(revision.validate());
  const std::string bundle = revision.to_json();
  const std::string descriptor = revision.descriptor.to_json();
  // Rows written before revisions were keyed by their revision key carry the content hash.
  KOVRA_TRY_VOID(exec(db, "UPDATE skill_revisions SET bundle=?1 WHERE scope=?2 AND id=?3 AND hash=?4 AND descriptor=?5",
                      bundle, scope, revision.descriptor.id, revision.descriptor.content_hash, descriptor));
  // The row under the present key is written even when the update above matched an older row, so
  // both then hold the same bundle.
  return store_revision(db, scope, operations::revision_key(revision.descriptor), bundle, revision);
}

Result<void> set_enabled(Connection& db, std::string_view scope, std::string_view id, bool enabled) {
  KOVRA_TRY_VOID(exec(db, "UPDATE skill_registry SET enabled=?1 WHERE scope=?2 AND id=?3",
                      std::int64_t{enabled ? 1 : 0}, scope, id));
  // Scope and id form the primary key, so at most one row can match, and zero means the skill is
  // not installed. SQLite counts a matched row even if its value stays the same, so enabling an
  // enabled skill succeeds.
  if (db.changes() != 1) return Error::coded(kUnavailable);
  return ok();
}

// Deletes only the registry row; stored revisions and run snapshots stay. An id that is not
// installed is no error.
Result<void> remove(Connection& db, std::string_view scope, std::string_view id) {
  return exec(db, "DELETE FROM skill_registry WHERE scope=?1 AND id=?2", scope, id);
}

// Withdraws every listed skill of one source from the scope and from the snapshots of the scope's
// runs, all in one unit.
Result<void> revoke_source(Connection& db, std::string_view scope, std::string_view source) {
  KOVRA_TRY(auto unit, detail::Unit::begin(db));
  // The rows are collected in full first, so no query is still stepping through the registry while
  // the loop deletes from it.
  KOVRA_TRY(const auto rows, registry_rows(db, scope));
  for (const auto& row : rows) {
    if (row.descriptor.source != source) continue;
    const std::string_view id = row.descriptor.id;
    // This has to run before the delete below, since it selects from the rows that the delete
    // removes. Only active snapshots leave a revocation record, and OR IGNORE lets one that is
    // already recorded stand.
    KOVRA_TRY_VOID(exec(db,
                        "INSERT OR IGNORE INTO skill_access_revocations(run,id,hash) "
                        "SELECT s.run,s.id,s.hash FROM skill_snapshots s JOIN skill_runs r ON r.run=s.run "
                        "WHERE r.scope=?1 AND s.id=?2 AND s.active<>0",
                        scope, id));
    KOVRA_TRY_VOID(
        exec(db, "DELETE FROM skill_snapshots WHERE id=?2 AND run IN (SELECT run FROM skill_runs WHERE scope=?1)",
             scope, id));
    KOVRA_TRY_VOID(remove(db, scope, id));
  }
  return unit.commit();
}

// Returns the rows in id order. A descriptor that cannot be parsed fails the whole call instead of
// being skipped.
Result<std::vector<RegistryRow>> registry_rows(Connection& db, std::string_view scope) {
  KOVRA_TRY(auto stmt,
            bound(db, std::string("SELECT v.descriptor,r.enabled,r.hash") + std::string(kRegistryJoin), scope));
  std::vector<RegistryRow> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KOVRA_TRY(auto descriptor, SkillDescriptor::from_json(stmt.column_text(0)));
    // SQLite's column text lasts only until the next step, so the hash is copied into a string. It
    // is the registry's key for the revision, not descriptor.content_hash.
    out.push_back({std::move(descriptor), stmt.column_int64(1) != 0, std::string(stmt.column_text(2))});
  }
}

Result<std::vector<InstalledDescriptor>> installed_descriptors(Connection& db, std::string_view scope) {
  KOVRA_TRY(auto rows, registry_rows(db, scope));
  std::vector<InstalledDescriptor> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back({std::move(row.descriptor), row.enabled});
  return out;
}

// Parses each complete bundle, file texts included; installed_descriptors reads only the
// descriptors and suits callers that need no files.
Result<std::vector<InstalledRevision>> installed(Connection& db, std::string_view scope) {
  KOVRA_TRY(auto stmt, bound(db, std::string("SELECT v.bundle,r.enabled") + std::string(kRegistryJoin), scope));
  std::vector<InstalledRevision> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    KOVRA_TRY(auto revision, SkillRevision::from_json(stmt.column_text(0)));
    out.push_back({std::move(revision), stmt.column_int64(1) != 0});
  }
}

}  // namespace kovra::agent_skills::sqlite
