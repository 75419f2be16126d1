// The installed Studios' rows and their kept releases.

#include "kovra/runtime/store/studio_installs.hpp"

#include <sqlite3.h>

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store::studio_installs {
namespace {

// Stores one row per installed Studio and a numbered, trimmed history of its releases. The lookups
// by_id, by_studio_id and all share this column list and pass each result row to read_row, which
// checks the column types and fills an InstallRow by position. The order of the names here is
// therefore a contract with read_row and the two constants below. Writes take their timestamps
// from the caller. The release functions work on their own table, keyed by the install id, and
// opening a transaction around several calls is left to the caller.
constexpr std::string_view kColumns =
    "SELECT id,studio_id,version,digest,manifest,icon,installed_at,updated_at,source";

// Counted from 0 in kColumns: id is 0, studio_id 1, version 2, digest 3, manifest 4 and icon 5.
// Adding or moving a column means changing this, kColumnCount and the indexes in read_row
// together.
constexpr int kIconColumn = 5;
constexpr int kColumnCount = 9;

Result<std::string> text_column(const sqlite::Statement& stmt, int column) {
  // The type is checked before the text is read, because SQLite would convert a number to text on
  // reading, and its type report is undefined after such a conversion. NULL fails here as well.
  if (sqlite3_column_type(stmt.handle(), column) != SQLITE_TEXT) {
    return Error::coded("studio_registry", "studio_installs holds a value that is not text");
  }
  return std::string(stmt.column_text(column));
}

Result<InstallRow> read_row(const sqlite::Statement& stmt) {
  std::string texts[kColumnCount];
  for (int column = 0; column < kColumnCount; ++column) {
    // The icon is the one column that may be NULL. An icon that is present must still be text,
    // like the others.
    if (column == kIconColumn && stmt.column_is_null(column)) continue;
    KOVRA_TRY(texts[column], text_column(stmt, column));
  }
  InstallRow row;
  row.id = std::move(texts[0]);
  row.studio_id = std::move(texts[1]);
  row.version = std::move(texts[2]);
  row.digest = std::move(texts[3]);
  row.manifest = std::move(texts[4]);
  // Asks about NULL again because texts[5] is an empty string both for a NULL icon and for an
  // empty one; only the latter sets row.icon.
  if (!stmt.column_is_null(kIconColumn)) row.icon = std::move(texts[kIconColumn]);
  row.installed_at = std::move(texts[6]);
  row.updated_at = std::move(texts[7]);
  row.source = std::move(texts[8]);
  return row;
}

Result<std::optional<InstallRow>> read_one(sqlite::Database& db, std::string_view tail, std::string_view key) {
  // The tail must begin with a space, since kColumns ends right after "source". It becomes part of
  // the SQL, so it should be a fixed text, with the value looked up passed as the key and bound to
  // ?1.
  KOVRA_TRY(auto stmt, detail::bound(db, std::string(kColumns) + std::string(tail), key));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<InstallRow>();
  KOVRA_TRY(auto install, read_row(stmt));
  return std::optional<InstallRow>(std::move(install));
}

}  // namespace

Result<std::optional<InstallRow>> by_id(sqlite::Database& db, std::string_view install_id) {
  return read_one(db, " FROM studio_installs WHERE id=?1", install_id);
}

Result<std::optional<InstallRow>> by_studio_id(sqlite::Database& db, std::string_view studio_id) {
  return read_one(db, " FROM studio_installs WHERE studio_id=?1", studio_id);
}

Result<std::vector<InstallRow>> all(sqlite::Database& db) {
  // Appended, not `+`: g++ 12 at -O2 warns, wrongly, of the concatenation's copy (-Warray-bounds).
  std::string sql(kColumns);
  // Latest installs come first, and the id settles ties so that the order is stable.
  sql += " FROM studio_installs ORDER BY installed_at DESC, id";
  KOVRA_TRY(auto stmt, detail::bound(db, sql));
  std::vector<InstallRow> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // A single row that read_row refuses fails the whole list instead of being left out.
    KOVRA_TRY(auto install, read_row(stmt));
    out.push_back(std::move(install));
  }
  return out;
}

Result<void> insert(sqlite::Database& db, std::string_view id, std::string_view studio_id,
                    const InstallValues& values) {
  // ?8 is used twice, so a new install has the same installed_at and updated_at.
  return detail::exec(db,
                      "INSERT INTO studio_installs(id,studio_id,version,digest,manifest,icon,source,"
                      "installed_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?8)",
                      id, studio_id, values.version, values.digest, values.manifest, values.icon, values.source,
                      values.now);
}

// Leaves studio_id and installed_at alone, so an updated Studio keeps its place in the order of
// all. An unknown id changes nothing and still succeeds.
Result<void> update(sqlite::Database& db, std::string_view id, const InstallValues& values) {
  return detail::exec(db,
                      "UPDATE studio_installs SET version=?2,digest=?3,manifest=?4,icon=?5,source=?6,"
                      "updated_at=?7 WHERE id=?1",
                      id, values.version, values.digest, values.manifest, values.icon, values.source, values.now);
}

Result<void> remove(sqlite::Database& db, std::string_view id) {
  return detail::exec(db, "DELETE FROM studio_installs WHERE id=?1", id);
}

Result<void> record_release(sqlite::Database& db, std::string_view install_id, const ReleaseRow& release,
                            std::int64_t kept) {
  // The number comes from the table, not from the release passed in: one above the install's
  // highest, or 1 when it has none. The insert runs before the trim so that the new release counts
  // among those kept.
  KOVRA_TRY_VOID(detail::exec(
      db,
      "INSERT INTO studio_releases(install_id,seq,version,digest,installed_at,levels,backups) "
      "VALUES(?1,(SELECT COALESCE(MAX(seq),0)+1 FROM studio_releases WHERE install_id=?1),?2,?3,?4,?5,?6)",
      install_id, std::string_view(release.version), std::string_view(release.digest),
      std::string_view(release.installed_at), std::string_view(release.levels), std::string_view(release.backups)));
  // Keeps the highest numbers. With releases 3, 4 and 5 stored and kept at 3, the insert adds 6
  // and this removes 3. A kept of 0 removes them all, the new one included, and a negative value
  // removes none, since SQLite reads a negative LIMIT as no limit.
  return detail::exec(db,
                      "DELETE FROM studio_releases WHERE install_id=?1 AND seq NOT IN "
                      "(SELECT seq FROM studio_releases WHERE install_id=?1 ORDER BY seq DESC LIMIT ?2)",
                      install_id, kept);
}

Result<std::vector<ReleaseRow>> releases(sqlite::Database& db, std::string_view install_id) {
  // The highest seq is the latest recorded, so this order does not depend on the installed_at
  // texts. The columns are read by position and must stay in step with the ReleaseRow built below.
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT seq,version,digest,installed_at,levels,backups FROM "
                                     "studio_releases WHERE install_id=?1 ORDER BY seq DESC",
                                     install_id));
  std::vector<ReleaseRow> out;
  while (true) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    out.push_back(ReleaseRow{stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(stmt.column_text(2)),
                             std::string(stmt.column_text(3)), std::string(stmt.column_text(4)),
                             std::string(stmt.column_text(5))});
  }
  return out;
}

// With the history gone, the next record_release for this install id starts again at 1.
Result<void> remove_releases(sqlite::Database& db, std::string_view install_id) {
  return detail::exec(db, "DELETE FROM studio_releases WHERE install_id=?1", install_id);
}

}  // namespace kovra::runtime::store::studio_installs
