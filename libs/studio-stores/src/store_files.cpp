// Store paths and store connections.

#include "kovra/studio_stores/store_files.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <sqlite3.h>
#include <sys/stat.h>

#include "kovra/base/fd.hpp"
#include "kovra/base/sqlite_limits.hpp"

namespace kovra::studio_stores {
namespace fs = std::filesystem;

fs::path store_path(const fs::path& data_folder, std::string_view key) {
  return data_folder / "stores" / (std::string(key) + ".sqlite");
}

Result<EntryKind> entry_kind(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return EntryKind::absent;
    return Error::coded("io", fd::error_text(path.string(), errno));
  }
  return S_ISREG(st.st_mode) ? EntryKind::regular : EntryKind::other;
}

Result<void> set_triggers(sqlite::Database& db, bool on) {
  int now = 0;
  const int rc = sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, &now);
  if (rc != SQLITE_OK) return db.error(rc);
  return {};
}

Result<sqlite::Database> open_store(const fs::path& path, StoreOpen mode, int busy_ms) {
  // The lstat is the cheap early answer; SQLite's no-follow open is what holds against a link put
  // there between the two, and against a link among the folders on the way.
  KOVRA_TRY(auto kind, entry_kind(path));
  if (kind == EntryKind::other) return sqlite::error_of(nullptr, SQLITE_CANTOPEN);
  const int access = mode == StoreOpen::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  KOVRA_TRY(auto db, sqlite::Database::open(path.string(), access | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
  db.busy_timeout(busy_ms);
  // A Studio's SQL runs on this connection (its migrations, a query) or was stored in the file by it
  // (views, triggers, defaults): it meets the same limits as in its core.
  sqlite::limit_third_party_sql(db.handle());
  // A migration's SQL gets no road around the authorizer to the file's own structure: no writes to
  // a virtual table's shadow tables, whose damaged contents the full-text code would later read.
  int state = 0;
  const int rc = sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_DEFENSIVE, 1, &state);
  if (rc != SQLITE_OK) return db.error(rc);
  KOVRA_TRY_VOID(set_triggers(db, false));
  KOVRA_TRY_VOID(db.exec("PRAGMA trusted_schema=0"));
  return db;
}

Result<void> settle_journal(const fs::path& path) {
  KOVRA_TRY(auto kind, entry_kind(path));
  if (kind != EntryKind::regular) return {};
  bool beside = false;
  for (const char* suffix : {"-journal", "-wal"}) {
    KOVRA_TRY(auto journal, entry_kind(fs::path(path.string() + suffix)));
    beside = beside || journal != EntryKind::absent;
  }
  if (!beside) return {};
  KOVRA_TRY(auto db, open_store(path, StoreOpen::read_write_create));
  KOVRA_TRY_VOID(db.query_int64("SELECT count(*) FROM sqlite_schema"));
  return db.close();
}

void remove_store_file(const fs::path& path) {
  std::error_code ignored;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::remove(fs::path(path.string() + suffix), ignored);
  }
}

}  // namespace kovra::studio_stores
