// Migration files of a package and the records of those applied to a store.

#include "kovra/studio_stores/migration_records.hpp"

#include <fstream>
#include <iterator>

#include "kovra/base/utf8_check.hpp"
#include "kovra/studio_package/package_errors.hpp"
#include "kovra/studio_package/package_files.hpp"
#include "kovra/studio_stores/migration_job.hpp"
#include "kovra/studio_stores/store_files.hpp"

namespace kovra::studio_stores {
namespace fs = std::filesystem;
namespace {

// Follows a store's migrations from the package's listing to the level the store's file records.
// listed_migrations pairs each listed file with its recorded digest, and load_migrations reads
// those files and refuses text whose hash differs. check_applied compares the rows in
// kovra_studio_migrations with either form, while store_level reads just the highest version. Both
// ask this count first, because selecting from a table that does not exist is an SQL error rather
// than an empty answer.
constexpr std::string_view kCountMigrationsTable =
    "SELECT COUNT(*) FROM sqlite_schema WHERE name='kovra_studio_migrations'";

// Cuts after the last slash: "sql/001.sql" gives "001.sql", and a path without a slash comes back
// whole.
std::string last_component(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> read_text(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk; load_migrations hashes this text, so a
  // translated line ending would change the digest.
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::coded("io", path.string() + ": cannot be opened");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::coded("io", path.string() + ": cannot be read");
  if (!unicode::scan_utf8(text).valid) return Error::coded("io", path.string() + ": not UTF-8 text");
  return text;
}

// SQLite integers are signed 64-bit, so the range is checked before the cast: 4294967295 passes,
// while 4294967296, which the cast would turn into 0, is refused.
Result<std::uint32_t> read_version(std::int64_t value) {
  if (value < 0 || value > 0xFFFFFFFFLL) return Error::coded("sqlite", "a migration version is out of range");
  return static_cast<std::uint32_t>(value);
}

Result<bool> has_migrations_table(sqlite::Database& db) {
  KOVRA_TRY(auto count, db.query_int64(kCountMigrationsTable));
  return count == 1;
}

// The listed files with their names and the record's digests.
Result<std::vector<MigrationFile>> with_digests(const std::map<std::string, std::string>& digests,
                                                std::span<const studio_contract::Migration> listed) {
  std::vector<MigrationFile> out;
  out.reserve(listed.size());
  for (const auto& file : listed) {
    const auto digest = digests.find(file.path);
    // The record lists every file it installed; one it lacks is a damaged install, not a crash.
    if (digest == digests.end()) return studio_package::damaged();
    out.push_back(MigrationFile{file.version, file.path, last_component(file.path), digest->second});
  }
  return out;
}

// The level the recorded rows give, each checked against the package's migration of its version
// (`find` answers it, or null when the package has none).
template <typename Find>
Result<std::uint32_t> recorded_level(sqlite::Database& db, std::string_view store_key, Find find) {
  KOVRA_TRY(bool present, has_migrations_table(db));
  if (!present) return 0U;
  KOVRA_TRY(auto stmt, db.prepare("SELECT version, sha256 FROM kovra_studio_migrations ORDER BY version"));
  std::uint32_t level = 0;
  while (true) {
    KOVRA_TRY(bool row, stmt.step());
    if (!row) break;
    KOVRA_TRY(auto version, read_version(stmt.column_int64(0)));
    const std::string_view digest = stmt.column_text(1);
    // With recorded rows 1, 2, 3 and a package holding 1 and 2, the first two pass and row 3 finds
    // nothing, so the store is refused.
    const auto* known = find(version);
    if (known == nullptr) {
      return studio_package::refused("Kho " + std::string(store_key) + " đã ở phiên bản dữ liệu " +
                                     std::to_string(version) + ", mới hơn gói này. Hãy cài phiên bản Studio mới hơn.");
    }
    if (known->sha256 != digest) {
      return studio_package::refused("Migration " + known->name + " của kho " + std::string(store_key) +
                                     " đã chạy nhưng nội dung trong gói đã bị sửa.");
    }
    // Rows come in ascending order, so the last one leaves the highest version here; an empty
    // table leaves 0.
    level = version;
  }
  return level;
}

template <typename Record>
const Record* of_version(std::span<const Record> records, std::uint32_t version) {
  // The scan runs to the end, so of two records with one version the later one is answered. The
  // pointer reaches into the caller's span and lasts as long as that does.
  const Record* known = nullptr;
  for (const auto& record : records) {
    if (record.version == version) known = &record;
  }
  return known;
}

}  // namespace

bool is_reserved_table(std::string_view table) { return table.starts_with(studio_contract::kReservedNamePrefix); }

Result<std::vector<MigrationFile>> listed_migrations(const studio_contract::StudioStore& store,
                                                     const std::map<std::string, std::string>& digests) {
  // A store that names no migrations has an empty list, which is not a failure; a store file with
  // recorded rows would then fail check_applied at its first row.
  if (!store.migrations) return std::vector<MigrationFile>{};
  KOVRA_TRY(auto listed, studio_contract::read_migrations(digests, *store.migrations));
  return with_digests(digests, listed);
}

// One bad file fails the whole list, so a caller gets each listed migration, in the order given,
// or none. Path and read failures name the file; a digest mismatch is answered as a damaged
// install.
Result<std::vector<Migration>> load_migrations(const fs::path& package_folder, std::span<const MigrationFile> files) {
  std::vector<Migration> out;
  out.reserve(files.size());
  for (const auto& file : files) {
    const std::string sentence = "Không đọc được migration " + file.path + ".";
    auto path = studio_package::join_package_path(package_folder, file.path);
    if (!path) return studio_package::refused(sentence, path.error());
    auto text = read_text(*path);
    if (!text) return studio_package::refused(sentence, text.error());
    // The record is what was proved at install time; a file changed since then is not run.
    if (studio_package::sha256_hex(*text) != file.sha256) return studio_package::damaged();
    // The text handed on is the very text that was hashed; the file is not read a second time, so
    // a later change on disk cannot reach it.
    out.push_back(Migration{file.name, file.sha256, std::move(*text), file.version});
  }
  return out;
}

Result<std::vector<Migration>> load_migration_files(const fs::path& package_folder,
                                                    const std::map<std::string, std::string>& digests,
                                                    std::span<const studio_contract::Migration> listed) {
  KOVRA_TRY(auto files, with_digests(digests, listed));
  return load_migrations(package_folder, files);
}

Result<std::vector<Migration>> store_migrations(const studio_contract::StudioStore& store,
                                                const fs::path& package_folder,
                                                const std::map<std::string, std::string>& digests) {
  KOVRA_TRY(auto files, listed_migrations(store, digests));
  return load_migrations(package_folder, files);
}

Result<std::uint32_t> check_applied(sqlite::Database& db, std::string_view store_key,
                                    std::span<const Migration> migrations) {
  return recorded_level(db, store_key, [&](std::uint32_t version) { return of_version(migrations, version); });
}

Result<std::uint32_t> check_applied(sqlite::Database& db, std::string_view store_key,
                                    std::span<const MigrationFile> files) {
  return recorded_level(db, store_key, [&](std::uint32_t version) { return of_version(files, version); });
}

// Three answers: none when nothing exists at the path, 0 for a file without the migrations table,
// else the highest recorded version. Digests are not compared here; check_applied does that.
Result<std::optional<std::uint32_t>> store_level(const fs::path& path) {
  KOVRA_TRY(auto kind, entry_kind(path));
  if (kind == EntryKind::absent) return std::optional<std::uint32_t>{};
  // A link is not "no file": it fails in the open, like an unreadable store.
  KOVRA_TRY(auto db, open_store(path, StoreOpen::read_only));
  KOVRA_TRY(bool present, has_migrations_table(db));
  if (!present) return std::optional<std::uint32_t>{0U};
  // MAX over an empty table is NULL, which COALESCE turns into 0.
  KOVRA_TRY(auto highest, db.query_int64("SELECT COALESCE(MAX(version),0) FROM kovra_studio_migrations"));
  KOVRA_TRY(auto level, read_version(highest));
  return std::optional<std::uint32_t>{level};
}

Result<StoreLevels> store_levels(const fs::path& data_folder, const studio_contract::StudioManifest& manifest,
                                 std::span<const std::vector<std::string>> release_keys) {
  StoreLevels out;
  for (const auto& store : manifest.stores) {
    if (store.kind != studio_contract::StudioStoreKind::sqlite) continue;
    auto level = store_level(store_path(data_folder, store.key));
    if (!level) {
      return Error::coded(kStoreLevelCode, studio_package::error_text(level.error()));
    }
    out.emplace(store.key, *level);
  }
  for (const auto& keys : release_keys) {
    for (const auto& key : keys) {
      // Releases can share keys, and a manifest store may be among them; a key already answered is
      // not opened again.
      if (out.contains(key)) continue;
      KOVRA_TRY(auto level, store_level(store_path(data_folder, key)));
      out.emplace(key, level);
    }
  }
  return out;
}

}  // namespace kovra::studio_stores
