#pragma once
// Bringing a store up to its package's migrations, all pending ones in one BEGIN IMMEDIATE
// transaction under the migration authorizer and a time limit, so a failed (or stopped) migration
// leaves the data as it was. Jobs over several stores, and where they run: migration_job.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/integrity.hpp"
#include "kovra/studio_contract/manifest.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_stores/backups.hpp"
#include "kovra/studio_stores/migration_records.hpp"

namespace kovra::studio_stores {

// The RFC 3339 time text written into meta rows and migration records.
using NowText = std::function<std::string()>;

// What the preparation of one install's stores did; one report for all its stores.
struct StorePreparation {
  std::vector<StoreBackup> backups;                          // before-migration backups
  std::vector<std::pair<std::string, std::uint32_t>> taken;  // (backup id, level then)
  std::vector<std::pair<std::string, std::uint32_t>> levels;  // (store key, new level)
};

// What the migration authorizer knows of the statement at hand and tells of its refusals.
struct MigrationAuthority {
  std::string altered;         // the table the statement compiled last alters, or empty
  bool running_alter = false;  // that statement is running now
  bool writes_table_text = false;  // the statement compiled last writes a table's or an index's text
  std::string refusal;         // the rule behind the first refusal, worded for the Studio's author
};

// The authorizer of a migration's own batch (sqlite3_set_authorizer's callback, its context a
// MigrationAuthority): no pragma, transaction statement (BEGIN, COMMIT, END, ROLLBACK), attach or
// detach, nothing that writes or reads one of our reserved tables, and no change to their shape (an
// index or trigger on one, an object of a reserved name, a drop). Savepoints pass, as intended:
// they nest inside the migrations' one transaction, whose own COMMIT or ROLLBACK still decides for
// all, and inside the batch's own savepoint, whose release after the batch ends those the migration
// left open, so none reaches back over an earlier migration. The one pragma let through besides the
// full-text module's is the row check an ALTER TABLE ... ADD COLUMN runs, while it runs.
int migration_authorizer(void* authority, int action, const char* a1, const char* a2, const char* a3,
                         const char* a4) noexcept;

// A migration's whole text, before any of it runs: a NUL byte (SQLite would drop what follows it
// unseen) fails as an authorizer's refusal would ("not authorized"), its rule noted in `authority`.
// A call of a function no store runs is the authorizer's to refuse as a statement compiles, the
// statement rule's below where the statement stores a text SQLite reads without an authorizer, and
// the schema check's for a view's or a trigger's body.
Result<void> check_migration_text(std::string_view sql, MigrationAuthority& authority);

// The SQL text rule on one compiled statement's own text, when the statement writes a table's or an
// index's text (`authority.writes_table_text`): a call fails it the same way, before it runs.
Result<void> check_statement_text(std::string_view statement, MigrationAuthority& authority);

// The objects of the store's schema that call a function no store runs (the contract's
// schema_calls), before a migration's batch: what the store already held.
Result<std::vector<studio_contract::SchemaCall>> held_calls(sqlite::Database& db);

// The same over the store's schema as a migration's batch leaves it, before anything is
// committed: an object that calls the function fails the batch as an authorizer's refusal would,
// its rule naming the object, and saying so when the store held it before the batch.
Result<void> check_migration_schema(sqlite::Database& db, const std::vector<studio_contract::SchemaCall>& held,
                                    MigrationAuthority& authority);

// After a batch failed with no rule of ours noted: an object the batch made that calls the function
// is why (SQLite refuses such a call from a schema as an "unsafe use" when a statement compiles it),
// and its rule is noted.
void explain_failed_batch(sqlite::Database& db, const std::vector<studio_contract::SchemaCall>& held,
                          MigrationAuthority& authority);

// "Migration <name> của kho <key> lỗi; dữ liệu giữ nguyên. Lý do: <reason>", the refusal of a
// failed or stopped migration.
Error migration_refusal(std::string_view migration, std::string_view store_key, std::string_view reason);

// The rule of migrations stopped at their time limit.
std::string migration_time_rule(std::chrono::milliseconds limit);

// SQLite's message as the reason of a failed migration: on one line, at most 300 characters (cut
// at a character boundary, "…" marking the cut), ending with a full stop.
std::string migration_failure_reason(std::string_view message);

// COMMIT; a connection still inside its transaction afterwards is rolled back.
Result<void> commit_or_rollback(sqlite::Database& db);

// How long the pending migrations of one operation (an install's stores, a restore, a check) may
// run together before the statement running then is interrupted: the migrations fail, their
// transaction rolled back, and the store's write lock (which the Studio's core waits on) is free
// again. The stores of an operation share it (migration_job.hpp).
inline constexpr std::chrono::milliseconds kMigrationTimeLimit{30000};

Result<void> apply_migrations(const std::filesystem::path& store_file, const std::filesystem::path& backups_folder,
                              std::string_view install_id, std::string_view store_key,
                              std::span<const Migration> migrations, StorePreparation& report,
                              const NowText& now, std::chrono::milliseconds time_limit = kMigrationTimeLimit);

}  // namespace kovra::studio_stores
