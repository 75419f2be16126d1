/*
 * Wraps SQLite connections, prepared statements and transactions in move-only style owners that
 * turn result codes into coded errors. A connection is opened through the encrypting VFS, has its
 * native-code switches shut and its own SQL function added before a caller sees it; a key is then
 * handed over separately. Statements come from it either freshly compiled or out of a pool, and a
 * pooled one holds only a weak link back, so it finds its way home while the pool lives and is
 * finalized otherwise. Transactions rest on SQLite's autocommit state, which tells them whether to
 * open, join or roll back.
 */
#include "kovra/base/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cassert>
#include <array>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "kovra/base/crypto.hpp"
#include "kovra/base/sqlite_crypt.hpp"
#include "kovra/base/uuid.hpp"
#include "sqlite_pool.hpp"
#include "sqlite_test_trace.hpp"

namespace kovra::sqlite {

// NOMUTEX leaves out SQLite's per-connection lock, so two threads must not use one connection at
// the same time. URI lets a name that starts with "file:" carry parameters.
const int Database::kDefaultFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;

namespace {

// no_row_error writes this text and is_no_row compares against it, so both must go on using the
// same constant.
constexpr std::string_view kNoRowText = "Query returned no rows";

}  // namespace

Error no_row_error() { return Error::coded(kErrorCode, kNoRowText); }

bool is_no_row(const Error& error) { return error.code == kErrorCode && error.message == kNoRowText; }

Error error_of(sqlite3* db, int rc) {
  const char* message = nullptr;
  // The connection's message only describes `rc` while it is the connection's latest error.
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff)) message = sqlite3_errmsg(db);
  if (message == nullptr) message = sqlite3_errstr(rc);
  return Error::coded(kErrorCode, message);
}

namespace {

// SQLite's own words for an authorizer's refusal of this function, so that every road to it
// answers alike.
void refuse_tokenizer(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_error(context, "not authorized to use function: fts3_tokenizer", -1);
}

}  // namespace

Result<void> shut_native_roads(sqlite3* db) {
  for (const int option : {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER}) {
    // SQLite writes the resulting state of the switch here. Starting from 1 means that a state
    // never reported counts as still open.
    int now = 1;
    const int rc = sqlite3_db_config(db, option, 0, &now);
    if (rc != SQLITE_OK) return error_of(db, rc);
    if (now != 0) return Error::coded(kErrorCode, "SQLite kept a native road open");
  }
  // The function itself, both forms: the switch leaves a bound argument through, and neither the
  // switch nor an authorizer sees a call that SQLite reads from a schema (an added column's CHECK
  // when it reloads the schema, a temporary table's DEFAULT, which SQLite trusts). The fts3 module
  // keeps its tokenizers: it reaches them through its own table, not through this function.
  for (const int arguments : {1, 2}) {
    const int rc = sqlite3_create_function_v2(db, "fts3_tokenizer", arguments, SQLITE_UTF8 | SQLITE_DIRECTONLY,
                                              nullptr, &refuse_tokenizer, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return error_of(db, rc);
  }
  return ok();
}

// A rollback runs through exec, whose statement lives only while it runs; it is still in the list,
// though no longer busy, when SQLite asks the handler once more after its last instruction.
bool rolling_back(sqlite3* db) noexcept {
  constexpr std::string_view kRollback = "ROLLBACK";
  for (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr); stmt != nullptr; stmt = sqlite3_next_stmt(db, stmt)) {
    const char* text = sqlite3_sql(stmt);
    if (text == nullptr) continue;
    std::string_view sql(text);
    // For text that is all blanks the search gives npos; the min turns that into the full length,
    // leaving an empty view instead of throwing.
    sql.remove_prefix(std::min(sql.find_first_not_of(" \t\r\n"), sql.size()));
    if (sql.size() >= kRollback.size() &&
        sqlite3_strnicmp(sql.data(), kRollback.data(), static_cast<int>(kRollback.size())) == 0) {
      return true;
    }
  }
  return false;
}

namespace {

// Gives -1 for a length that does not fit an int. Callers must test for it, because SQLite takes a
// negative length as "read up to the first NUL".
int length_of(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(n);
}

Result<void> bind_result(sqlite3_stmt* stmt, int rc) {
  if (rc == SQLITE_OK) return ok();
  return error_of(sqlite3_db_handle(stmt), rc);
}

}  // namespace

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far goes back to its pool or is finalized before the new one is taken
    // over.
    release();
    stmt_ = std::exchange(other.stmt_, nullptr);
    home_ = std::move(other.home_);
  }
  return *this;
}

Statement::~Statement() { release(); }

// Hands the raw handle to the caller, who then has to finalize it.
sqlite3_stmt* Statement::release_handle() noexcept {
  assert(home_.expired() && "a pooled statement goes back to its pool");
  home_.reset();
  return std::exchange(stmt_, nullptr);
}

// Both members are emptied first, so a second call finds nothing to do. If the pool is already
// gone, as after its database closed, the statement is finalized here; finalizing null is
// harmless.
void Statement::release() noexcept {
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  const auto pool = home_.lock();
  home_.reset();
  if (stmt != nullptr && pool) {
    pool->give_back(stmt);
    return;
  }
  sqlite3_finalize(stmt);
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return bind_result(stmt_, sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return bind_result(stmt_, sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  const int n = length_of(value.size());
  if (n < 0) return bind_result(stmt_, SQLITE_TOOBIG);
  // SQLITE_TRANSIENT makes SQLite copy the bytes before the call returns, so the caller's buffer
  // may go away before the statement is stepped.
  return bind_result(stmt_, sqlite3_bind_text(stmt_, index, value.data(), n, SQLITE_TRANSIENT));
}

Result<void> Statement::bind_blob(int index, std::span<const unsigned char> value) {
  const int n = length_of(value.size());
  if (n < 0) return bind_result(stmt_, SQLITE_TOOBIG);
  return bind_result(stmt_, sqlite3_bind_blob(stmt_, index, value.data(), n, SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return bind_result(stmt_, sqlite3_bind_null(stmt_, index)); }

// True means a row is ready to read, false that the statement has finished; anything else, a busy
// database included, is an error.
Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return error_of(sqlite3_db_handle(stmt_), rc);
}

// Steps to the end and drops any rows on the way. The statement is not reset afterwards, so a
// caller who wants to use it again does that.
Result<void> Statement::run() {
  for (;;) {
    KOVRA_TRY(const bool row, step());
    if (!row) return ok();
  }
}

Result<std::vector<std::string>> Statement::texts() {
  std::vector<std::string> out;
  for (;;) {
    KOVRA_TRY(const bool row, step());
    if (!row) return out;
    // Copies the text, since the column's memory lasts only until the next step. A NULL column
    // becomes an empty string.
    out.emplace_back(column_text(0));
  }
}

// The result is ignored because sqlite3_reset merely repeats the error of the last step. Bound
// values survive a reset; clear_bindings is what sets them to NULL.
void Statement::reset() noexcept { sqlite3_reset(stmt_); }
void Statement::clear_bindings() noexcept { sqlite3_clear_bindings(stmt_); }
int Statement::column_count() const noexcept { return sqlite3_column_count(stmt_); }
bool Statement::column_is_null(int column) const noexcept {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::column_int64(int column) const noexcept { return sqlite3_column_int64(stmt_, column); }
double Statement::column_double(int column) const noexcept { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::column_text(int column) const noexcept {
  // The text has to be fetched before its size: the fetch may convert the value to UTF-8, and
  // sqlite3_column_bytes then counts the converted bytes. The view is good only until the
  // statement is stepped, reset or finalized, or the column is converted again.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::span<const unsigned char> Statement::column_blob(int column) const noexcept {
  const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt_, column));
  // SQLite returns null for a zero-length blob as well as for NULL, so both come out as an empty
  // span; column_is_null tells them apart.
  if (blob == nullptr) return {};
  return {blob, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Database ----

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close_now();
    db_ = std::exchange(other.db_, nullptr);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

Database::~Database() { close_now(); }

// sqlite3_close_v2 accepts null and, with statements still unfinalized, puts off the real close
// until the last is gone. A Statement that outlives its Database can therefore still be finalized.
void Database::close_now() noexcept {
  pool_.reset();
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

namespace {

// uuid_v4(): a random version 4 UUID for statements that give thousands of copied rows new ids,
// drawn from the process's generator without a system call per id.
void sql_uuid_v4(sqlite3_context* context, int, sqlite3_value**) noexcept {
  std::array<char, uuid::kTextSize> text{};
  // No exception may travel through SQLite's C frames, so whatever is thrown is reported as an
  // out-of-memory error of the SQL call.
  try {
    if (!uuid::write_v4(text)) {
      sqlite3_result_error(context, "no entropy for an identifier", -1);
      return;
    }
  } catch (...) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_text(context, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

}  // namespace

Result<Database> Database::open(std::string_view path, int flags) {
  // c_str() would end at the first NUL, and SQLite would open a file with a shorter name than the
  // one asked for.
  if (path.find('\0') != std::string_view::npos) {
    return Error::coded(kErrorCode, "the database path contains a NUL byte");
  }
  const std::string name(path);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, flags, crypt_vfs_name());
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. The
    // message is read first because it belongs to the connection.
    Error error = db != nullptr ? Error::coded(kErrorCode, sqlite3_errmsg(db)) : error_of(nullptr, rc);
    sqlite3_close_v2(db);
    return error;
  }
  sqlite3_extended_result_codes(db, 1);
  detail::trace_for_test(db);
  // Done before the connection is handed out, so no caller's SQL runs with the switches open. A
  // failure closes the handle, which nothing owns yet.
  if (auto shut = shut_native_roads(db); !shut) {
    sqlite3_close_v2(db);
    return std::move(shut).error();
  }
  // DIRECTONLY keeps the function to top-level SQL: triggers, views and other schema text cannot
  // call it.
  const int made = sqlite3_create_function_v2(db, "uuid_v4", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                              &sql_uuid_v4, nullptr, nullptr, nullptr);
  if (made != SQLITE_OK) {
    Error error = error_of(db, made);
    sqlite3_close_v2(db);
    return error;
  }
  return Database(db);
}

Result<void> Database::key(const crypto::SecretBuffer& hex_key, std::string_view schema) {
  // The pragma's value: x'<digits>', NUL-terminated, in wiped memory.
  crypto::SecretBuffer value(hex_key.size() + 3);
  value.data()[0] = 'x';
  value.data()[1] = '\'';
  if (!hex_key.empty()) std::memcpy(value.data() + 2, hex_key.data(), hex_key.size());
  value.data()[hex_key.size() + 2] = '\'';

  const std::string db_name(schema);
  char name[] = "key";
  char* args[4] = {nullptr, name, reinterpret_cast<char*>(value.data()), nullptr};
  const int rc = sqlite3_file_control(db_, db_name.c_str(), SQLITE_FCNTL_PRAGMA, args);
  std::string message;
  // A message put in the first slot comes from SQLite's allocator, so it is copied out and
  // released with sqlite3_free.
  if (args[0] != nullptr) {
    message = args[0];
    sqlite3_free(args[0]);
  }
  if (rc == SQLITE_NOTFOUND) return ok();
  if (rc != SQLITE_OK) {
    return Error::coded(kErrorCode, message.empty() ? std::string(sqlite3_errstr(rc)) : message);
  }
  // A new file must have the reserved bytes before its first write; an existing file keeps the
  // value its header holds.
  int reserve = kCipherReserveBytes;
  sqlite3_file_control(db_, db_name.c_str(), SQLITE_FCNTL_RESERVE_BYTES, &reserve);
  return ok();
}

Result<void> Database::exec(std::string_view sql) {
  // sqlite3_exec needs a NUL-terminated string, which a view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return error(rc);
  return ok();
}

Result<Statement> Database::prepare(std::string_view sql, bool persistent) {
  const int n = length_of(sql.size());
  if (n < 0) return error_of(db_, SQLITE_TOOBIG);
  sqlite3_stmt* stmt = nullptr;
  // The persistent flag tells SQLite that the statement will be kept for long. The tail pointer is
  // not asked for, so of several statements only the first is compiled and the rest is passed
  // over.
  const int rc = sqlite3_prepare_v3(db_, sql.data(), n, persistent ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return error(rc);
  }
  // Blank text or a lone comment compiles without an error but yields no statement.
  if (stmt == nullptr) return Error::coded(kErrorCode, "the SQL text holds no statement");
  return Statement(stmt);
}

Result<Statement> Database::prepare_pooled(std::string_view sql) {
  // The pool is made on first use, so a connection that never asks for a pooled statement has
  // none.
  if (!pool_) pool_ = std::make_shared<detail::StatementPool>(kPoolCapacity);
  if (sqlite3_stmt* idle = pool_->take(sql)) {
    Statement stmt(idle);
    stmt.home_ = pool_;
    return stmt;
  }
  KOVRA_TRY(Statement stmt, prepare(sql, true));
  // Only a statement whose own text is the whole of `sql` can be found again by that text.
  const char* text = sqlite3_sql(stmt.handle());
  // For "SELECT 1; SELECT 2" SQLite keeps only "SELECT 1;", so the texts differ, no home is set
  // and the statement is finalized on release.
  if (text != nullptr && std::string_view(text) == sql) stmt.home_ = pool_;
  return stmt;
}

std::size_t Database::pooled_count() const noexcept { return pool_ ? pool_->idle_count() : 0; }

Result<std::optional<std::string>> Database::query_text(std::string_view sql) {
  KOVRA_TRY(Statement stmt, prepare(sql));
  KOVRA_TRY(const bool row, stmt.step());
  // No row and a NULL in the first column give the same empty optional; query_int64 instead makes
  // a missing row an error and reads NULL as 0.
  if (!row || stmt.column_is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

Result<std::int64_t> Database::query_int64(std::string_view sql) {
  KOVRA_TRY(Statement stmt, prepare(sql));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return no_row_error();
  return stmt.column_int64(0);
}

bool Database::autocommit() const noexcept { return sqlite3_get_autocommit(db_) != 0; }
std::int64_t Database::last_insert_rowid() const noexcept { return sqlite3_last_insert_rowid(db_); }
std::int64_t Database::changes() const noexcept { return sqlite3_changes64(db_); }
std::int64_t Database::total_changes() const noexcept { return sqlite3_total_changes64(db_); }
void Database::busy_timeout(int milliseconds) noexcept { sqlite3_busy_timeout(db_, milliseconds); }

Result<void> Database::close() {
  if (db_ == nullptr) return ok();
  // Idle statements in the pool would make sqlite3_close answer SQLITE_BUSY, so the pool goes
  // first. Statements still in callers' hands do make it fail; the handle is then kept, so close
  // can be tried again or left to the destructor.
  pool_.reset();
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return error(rc);
  db_ = nullptr;
  return ok();
}

// ---- Transaction ----

std::string_view begin_sql(Begin kind) noexcept {
  switch (kind) {
    case Begin::immediate:
      return "BEGIN IMMEDIATE";
    case Begin::exclusive:
      return "BEGIN EXCLUSIVE";
    case Begin::deferred:
      break;
  }
  return "BEGIN DEFERRED";
}

// The source gives up its claim, so just one of the two objects can roll the transaction back.
Transaction::Transaction(Transaction&& other) noexcept : db_(other.db_), owns_(other.owns_) {
  other.db_ = nullptr;
  other.owns_ = false;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    (void)rollback();
    db_ = other.db_;
    owns_ = other.owns_;
    other.db_ = nullptr;
    other.owns_ = false;
  }
  return *this;
}

Transaction::~Transaction() { (void)rollback(); }

Result<Transaction> Transaction::begin(Database& db, Begin kind) {
  // Noted before BEGIN: inside an open transaction BEGIN fails, and the clean-up below must not
  // roll back that outer transaction.
  const bool idle = db.autocommit();
  auto begun = db.exec(begin_sql(kind));
  if (!begun) {
    // An interrupt (a progress handler's) can fail the statement after it opened the transaction:
    // nothing this call opened stays open.
    if (idle && !db.autocommit()) (void)db.exec("ROLLBACK");
    return std::move(begun).error();
  }
  return Transaction(&db, true);
}

Result<Transaction> Transaction::begin_or_join(Database& db, Begin kind) {
  // When joining, `kind` has no effect, and neither commit nor rollback of the joined object
  // touches the outer transaction.
  if (!db.autocommit()) return Transaction(&db, false);
  return begin(db, kind);
}

Result<void> Transaction::commit() {
  if (!owns()) {
    db_ = nullptr;
    return ok();
  }
  Database* db = db_;
  auto result = db->exec("COMMIT");
  // A failed COMMIT may leave the transaction open (SQLITE_BUSY): keep ownership so that the
  // destructor rolls it back unless the caller retries.
  if (result || db->autocommit()) db_ = nullptr;
  return result;
}

Result<void> Transaction::rollback() {
  Database* db = db_;
  const bool owned = owns();
  db_ = nullptr;
  owns_ = false;
  // SQLite rolls back by itself on some errors, such as a full disk; a ROLLBACK after that would
  // only fail, so the autocommit state is asked first.
  if (!owned || db->autocommit()) return ok();
  return db->exec("ROLLBACK");
}

}  // namespace kovra::sqlite
