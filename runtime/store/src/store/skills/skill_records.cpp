// The runtime's rows about skills.

#include "kovra/runtime/store/skill_records.hpp"

#include <cstdint>

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::skill_records {
namespace {

// Runs small SQL statements that read and write the tables for skill revisions, the skill
// registry, skill origins, project trust and skill installs, plus one lookup of a Studio's name.
// Each function works on the connection it is given and opens no transaction, so grouping several
// calls into one unit is up to the caller. Lookups return an empty optional when no row matches
// and keep errors for statements that fail. An install row moves from begin_install, which creates
// it, through settle_install, which sets its status and payload, to install or
// ready_install_payload, which read it back.
Result<std::optional<std::string>> first_text(sqlite::Statement& stmt) {
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return detail::optional_text(stmt, 0);
}

}  // namespace

Result<std::optional<RevisionTexts>> revision_texts(sqlite::Database& db, std::string_view scope, std::string_view id,
                                                    std::string_view hash) {
  // The hash is part of the key, so asking for a revision that was never stored finds nothing even
  // when the same scope and id have others.
  KOVRA_TRY(auto stored, detail::bound(db,
                                       "SELECT bundle,descriptor FROM skill_revisions "
                                       "WHERE scope=?1 AND id=?2 AND hash=?3",
                                       scope, id, hash));
  KOVRA_TRY(const bool found, stored.step());
  if (!found) return std::optional<RevisionTexts>();
  // The texts are copied into strings because SQLite's column memory lasts only until the
  // statement is stepped, reset or finalized, and this statement ends with the function.
  return std::optional<RevisionTexts>(
      RevisionTexts{std::string(stored.column_text(0)), std::string(stored.column_text(1))});
}

// Deleting an entry that does not exist still succeeds, so the result does not tell whether a row
// was there. The DELETE names the registry table alone, not the stored revisions or the origin.
Result<void> drop_from_registry(sqlite::Database& db, std::string_view scope, std::string_view id) {
  return detail::exec(db, "DELETE FROM skill_registry WHERE scope=?1 AND id=?2", scope, id);
}

Result<bool> enable_in_registry(sqlite::Database& db, std::string_view scope, std::string_view id) {
  KOVRA_TRY_VOID(
      detail::exec(db, "UPDATE skill_registry SET enabled=?3 WHERE scope=?1 AND id=?2", scope, id, std::int64_t{1}));
  // SQLite counts the rows an UPDATE matched, even those whose value stayed the same. Enabling an
  // entry that is already enabled therefore returns true, and false means that no entry has this
  // scope and id. The count belongs to the latest write on this connection, so no other write may
  // come between the two lines.
  return db.changes() == 1;
}

Result<void> record_local_origin(sqlite::Database& db, std::string_view id, std::string_view locator) {
  return detail::exec(db,
                      "INSERT INTO skill_origins VALUES(?1,'local',?2,NULL) ON CONFLICT(id) DO "
                      "UPDATE SET locator=excluded.locator",
                      id, locator);
}

// A second call for the same id replaces both the url and the reference, so a new reference is
// never paired with an older url. The VALUES list names no columns and so depends on the column
// order of skill_origins.
Result<void> record_git_origin(sqlite::Database& db, std::string_view id, std::string_view url,
                               std::string_view reference) {
  return detail::exec(db,
                      "INSERT INTO skill_origins VALUES(?1,'git',?2,?3) ON CONFLICT(id) DO UPDATE "
                      "SET locator=excluded.locator,reference=excluded.reference",
                      id, url, reference);
}

Result<std::optional<Origin>> origin(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT kind,locator,reference FROM skill_origins WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Origin>();
  return std::optional<Origin>(
      Origin{std::string(stmt.column_text(0)), std::string(stmt.column_text(1)), detail::optional_text(stmt, 2)});
}

// Returns the identity stored when the project was trusted, not a yes or no, so the caller can
// compare it with the present one.
Result<std::optional<std::string>> project_trust(sqlite::Database& db, std::string_view project) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT identity FROM project_skill_trust WHERE project=?1", project));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// Keeps one identity per project: trusting it again under another identity overwrites the first,
// and project_trust then returns the newer one.
Result<void> trust_project(sqlite::Database& db, std::string_view project, std::string_view identity) {
  return detail::exec(db,
                      "INSERT INTO project_skill_trust VALUES(?1,?2) ON CONFLICT(project) DO "
                      "UPDATE SET identity=excluded.identity",
                      project, identity);
}

Result<void> distrust_project(sqlite::Database& db, std::string_view project) {
  return detail::exec(db, "DELETE FROM project_skill_trust WHERE project=?1", project);
}

// There is no conflict clause here, unlike in the origin and trust writes, so a row that breaks a
// constraint of the table comes back as an error instead of replacing what is stored. The payload
// starts as NULL until settle_install fills it.
Result<void> begin_install(sqlite::Database& db, std::string_view id) {
  return detail::exec(db, "INSERT INTO skill_installs VALUES(?1,'fetching',NULL)", id);
}

// Only updates: an id that begin_install never recorded matches no row, and the call still
// succeeds without storing anything. The status text is written as given, and 'ready' is the exact
// value that ready_install_payload looks for.
Result<void> settle_install(sqlite::Database& db, std::string_view id, std::string_view status,
                            std::string_view payload) {
  return detail::exec(db, "UPDATE skill_installs SET status=?2,payload=?3 WHERE id=?1", id, status, payload);
}

Result<std::optional<Install>> install(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT status,payload FROM skill_installs WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<Install>();
  // The payload is read as optional because it is NULL while the install is still 'fetching'.
  return std::optional<Install>(Install{std::string(stmt.column_text(0)), detail::optional_text(stmt, 1)});
}

// An unknown id and an install in another status both give an empty result. A caller that must
// tell them apart should read the row with install.
Result<std::optional<std::string>> ready_install_payload(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT payload FROM skill_installs WHERE id=?1 AND status='ready'", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<std::optional<std::string>> studio_name(sqlite::Database& db, std::string_view install_id) {
  // SQLite extracts the name from the stored manifest. json_extract yields SQL NULL when the
  // manifest has no name, and raises an error, which this function returns, when the manifest is
  // not valid JSON.
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT json_extract(manifest,'$.name') FROM studio_installs WHERE id=?1", install_id));
  return first_text(stmt);
}

}  // namespace kovra::runtime::store::skill_records
