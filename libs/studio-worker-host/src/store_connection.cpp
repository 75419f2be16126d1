// A store connection's life: the open with its busy time-out, authorizer and progress handler,
// the cache of compiled statements (a text compiled only once the SQL text rule passes it), the
// savepoint around a statement that alters a table, and the rollback of a transaction left open
// by a stopped action.

#include <sqlite3.h>

#include <string>

#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_limits.hpp"
#include "kovra/base/sqlite_statements.hpp"
#include "kovra/studio_contract/reserved_names.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_worker_host/host_failure.hpp"
#include "kovra/studio_worker_host/store_access.hpp"

namespace kovra::studio_worker_host {
namespace {

std::string message_of(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_NOMEM); }

}  // namespace

int StoreConnection::authorize(void* self, int action, const char* arg1, const char* arg2, const char*,
                               const char*) noexcept {
  auto* connection = static_cast<StoreConnection*>(self);
  if (studio_contract::writes_table_text(action)) connection->saw_writes_.table_text = true;
  if (studio_contract::stores_body(action)) connection->saw_writes_.body = true;
  if (action == SQLITE_ALTER_TABLE && connection->running_alter_.empty() && arg2 != nullptr) {
    try {
      connection->saw_alter_ = arg2;
    } catch (...) {
      return SQLITE_DENY;  // nothing unwinds through SQLite: an ALTER that cannot be noted is refused
    }
  }
  // SQLite checks the rows already there for a column added with a constraint by a pragma of its
  // own, prepared while the ALTER TABLE runs: that one is no pragma of the core's.
  if (studio_contract::is_added_column_check(action, arg1, arg2, connection->running_alter_)) return SQLITE_OK;
  return store_authorizer(action, arg1, arg2) == Authorization::allow ? SQLITE_OK : SQLITE_DENY;
}

Result<std::unique_ptr<StoreConnection>> StoreConnection::open(std::string_view name, std::string_view path,
                                                               const ActionClock* clock) {
  const std::string prefix = "Không mở được kho " + std::string(name) + ": ";
  if (path.find('\0') != std::string_view::npos) {
    return host_failure(prefix + sqlite3_errstr(SQLITE_CANTOPEN));
  }
  const std::string file(path);
  sqlite3* db = nullptr;
  // No VFS is named: the worker's stores are plain files on SQLite's default VFS.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string text = prefix + message_of(db);
    sqlite3_close_v2(db);
    return host_failure(std::move(text));
  }
  std::unique_ptr<StoreConnection> connection(new StoreConnection(db, clock));
  if (sqlite3_busy_timeout(db, kStoreBusyMs) != SQLITE_OK) return host_failure(message_of(db));
  if (auto shut = sqlite::shut_native_roads(db); !shut) return host_failure(prefix + shut.error().message);
  // No road around the authorizer to the file's own structure: no writable schema, no writes to
  // a virtual table's shadow tables, no journal turned off.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite::limit_third_party_sql(db);
  sqlite3_set_authorizer(db, &StoreConnection::authorize, connection.get());
  sqlite3_progress_handler(db, kProgressInstructions, &StoreConnection::on_progress, connection.get());
  return connection;
}

StoreConnection::~StoreConnection() {
  for (Cached& entry : cache_) sqlite3_finalize(entry.compiled.stmt);
  sqlite3_close_v2(db_);
}

int StoreConnection::on_progress(void* self) {
  const ActionClock* clock = static_cast<StoreConnection*>(self)->clock_;
  return clock != nullptr && clock->passed() ? 1 : 0;
}

bool StoreConnection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void StoreConnection::pause_progress() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

void StoreConnection::resume_progress() {
  sqlite3_progress_handler(db_, kProgressInstructions, &StoreConnection::on_progress, this);
}

void StoreConnection::rollback() {
  if (!in_transaction()) return;
  // The deadline that stopped the action may still be set.
  unstoppable([&] { return sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); });
}

namespace {

constexpr const char* kAlterSavepoint = "SAVEPOINT kovra_store_alter";
constexpr const char* kAlterUndo = "ROLLBACK TO kovra_store_alter";
constexpr const char* kAlterRelease = "RELEASE kovra_store_alter";

}  // namespace

Result<StoreConnection::SchemaBefore> StoreConnection::schema_before(bool stores_body) {
  SchemaBefore before;
  KOVRA_TRY(before.reserved, studio_contract::reserved_schema(db_));
  if (stores_body) {
    auto calls = studio_contract::schema_calls(db_);
    sqlite3_set_authorizer(db_, &StoreConnection::authorize, this);
    if (!calls) return std::move(calls).error();
    before.calls = std::move(*calls);
  }
  if (sqlite3_exec(db_, kAlterSavepoint, nullptr, nullptr, nullptr) != SQLITE_OK) return host_failure(message_of(db_));
  return before;
}

Result<std::string> StoreConnection::run_altering(const Compiled& compiled,
                                                  const std::function<Result<std::string>()>& run_statement) {
  auto before = unstoppable([&] { return schema_before(compiled.stores_body); });
  if (!before) return host_failure(before.error().message);
  running_alter_ = compiled.altered;
  Result<std::string> answer = run_statement();
  running_alter_.clear();
  return unstoppable([&]() -> Result<std::string> {
    if (answer) answer = keep_or_refuse(*before, compiled.stores_body, std::move(answer));
    if (answer) return answer;
    sqlite3_exec(db_, kAlterUndo, nullptr, nullptr, nullptr);
    sqlite3_exec(db_, kAlterRelease, nullptr, nullptr, nullptr);
    return answer;
  });
}

Result<std::string> StoreConnection::keep_or_refuse(const SchemaBefore& before, bool stores_body,
                                                    Result<std::string> answer) {
  auto after = studio_contract::reserved_schema(db_);
  if (!after) return host_failure(after.error().message);
  if (studio_contract::gained_reserved_entry(before.reserved, *after)) {
    return host_failure(std::string(studio_contract::kReservedRefusal));
  }
  if (stores_body) {
    auto calls = studio_contract::schema_calls(db_);
    sqlite3_set_authorizer(db_, &StoreConnection::authorize, this);
    if (!calls) return host_failure(calls.error().message);
    if (const auto* made = studio_contract::first_new_call(before.calls, *calls)) {
      return host_failure(studio_contract::refused_function_text(made->function));
    }
  }
  // A commit that stays busy leaves the savepoint open: the caller undoes it.
  if (sqlite3_exec(db_, kAlterRelease, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return host_failure(message_of(db_));
  }
  return answer;
}

namespace {

// A call in a text SQLite reads again where no authorizer runs (a table's or an index's), refused
// before the statement runs.
Result<void> check_table_text(std::string_view sql) {
  const auto refusal = studio_contract::refused_sql_text(sql);
  if (!refusal || refusal->kind != studio_contract::SqlTextRefusal::Kind::function) return ok();
  return host_failure(studio_contract::refused_function_text(refusal->function));
}

}  // namespace

Result<StoreConnection::Compiled> StoreConnection::take(std::string_view trimmed) {
  if (auto found = index_.find(trimmed); found != index_.end()) {
    const Compiled compiled = found->second->compiled;
    cache_.erase(found->second);
    index_.erase(found);
    return compiled;
  }
  // SQLite would stop reading at the NUL and run the text before it alone.
  if (trimmed.find('\0') != std::string_view::npos) return host_failure(std::string(kNulRefusal));
  // Compiled from a copy that ends in a terminator, so that SQLite reads it in place.
  const std::string text(trimmed);
  sqlite::StatementWalk statements(db_, text);
  saw_alter_.clear();
  saw_writes_ = {};
  auto first = statements.next_stretch();
  if (!first) return host_failure(first.error().message);
  const std::string altered = saw_alter_;
  const Writes writes = saw_writes_;
  // Anything after the first statement but white space and comments fails.
  auto second = statements.next();
  if (!second) return host_failure(second.error().message);
  if (*second) return host_failure("Multiple statements provided");
  if (writes.table_text) KOVRA_TRY_VOID(check_table_text(text));
  return Compiled{first->release_handle(), altered, writes.body};
}

void StoreConnection::give_back(std::string_view trimmed, Compiled compiled) {
  if (compiled.stmt == nullptr) return;
  sqlite3_reset(compiled.stmt);
  sqlite3_clear_bindings(compiled.stmt);
  cache_.push_front(Cached{std::string(trimmed), compiled});
  index_.emplace(cache_.front().sql, cache_.begin());
  if (cache_.size() <= kStatementCacheSize) return;
  index_.erase(cache_.back().sql);
  sqlite3_finalize(cache_.back().compiled.stmt);
  cache_.pop_back();
}

}  // namespace kovra::studio_worker_host
