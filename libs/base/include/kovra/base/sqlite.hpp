#pragma once
// A thin handle layer over SQLite: connections, prepared statements, transactions that roll back
// when left unfinished, and each connection's pool of prepared statements kept for reuse
// (binding parameters: kovra/base/sqlite_bind.hpp). Every connection opens through the
// encrypting VFS (kovra/base/sqlite_crypt.hpp); one opened without a key is plain SQLite.
//
// Failures carry the code "sqlite" and SQLite's own message; SQL text never enters an error, so a
// statement that carried a secret cannot leak it through a log.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/crypto.hpp"
#include "kovra/base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kovra::sqlite {

inline constexpr std::string_view kErrorCode = "sqlite";

// The failure for result code `rc` of a call on `db` (SQLite's message when it has one).
Error error_of(sqlite3* db, int rc);

// Turns off on `db` what would let SQL text reach native code: extension loading, and
// fts3_tokenizer, whose two-argument form registers a tokenizer at an address the text chose and
// whose one-argument form answers a native pointer. Its switch goes off, and the function itself is
// replaced on the connection by one that refuses with "not authorized to use function:
// fts3_tokenizer" (the switch alone still lets a bound argument through, and a call read from a
// schema reaches no authorizer). Database::open does this for every connection it opens; a
// connection opened another way calls it right after its open, before any statement.
Result<void> shut_native_roads(sqlite3* db);

// Whether a statement running on `db` now takes a transaction or a savepoint back (one prepared
// for a ROLLBACK, as exec prepares it only while it runs). A progress handler that stops work
// asks this before it answers non-zero: SQLite lets it interrupt a ROLLBACK too, which then fails
// and leaves the transaction open, so that every later BEGIN on the connection fails.
bool rolling_back(sqlite3* db) noexcept;

// The database failure of a query that had to find a row and found none, and the test for it: a
// caller that tells a missing row from a broken database asks here, where the failure is made.
Error no_row_error();
bool is_no_row(const Error& error);

namespace detail {
class StatementPool;
}

// A prepared statement. One taken from its connection's pool goes back there when it is
// destroyed (reset, bindings cleared) instead of being finalized.
class Statement {
 public:
  Statement() noexcept = default;
  explicit Statement(sqlite3_stmt* stmt) noexcept : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(other.stmt_), home_(std::move(other.home_)) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_blob(int index, std::span<const unsigned char> value);
  Result<void> bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps until the statement is done, ignoring rows.
  Result<void> run();
  // Steps until the statement is done; the first column of every row as text (NULL as "").
  Result<std::vector<std::string>> texts();
  // Makes the statement ready to run again; bindings stay.
  void reset() noexcept;
  void clear_bindings() noexcept;

  int column_count() const noexcept;
  bool column_is_null(int column) const noexcept;
  std::int64_t column_int64(int column) const noexcept;
  double column_double(int column) const noexcept;
  // Valid until the next step, reset or column conversion of the same column.
  std::string_view column_text(int column) const noexcept;
  std::span<const unsigned char> column_blob(int column) const noexcept;

  sqlite3_stmt* handle() const noexcept { return stmt_; }
  explicit operator bool() const noexcept { return stmt_ != nullptr; }
  // The handle given up to the caller, who finalizes it: for a statement kept past this object
  // (a cache of its own). Asserts on a statement of a pool.
  sqlite3_stmt* release_handle() noexcept;

 private:
  friend class Database;
  // Finalizes the statement, or gives it back to the pool it came from while that pool lives.
  void release() noexcept;

  sqlite3_stmt* stmt_ = nullptr;
  std::weak_ptr<detail::StatementPool> home_;
};

class Database {
 public:
  // Read-write, create when missing, URI file names, no internal mutex: the flags of our stores.
  static const int kDefaultFlags;

  // Idle statements kept by prepare_pooled; beyond this the least recently used is finalized.
  static constexpr std::size_t kPoolCapacity = 256;

  Database() noexcept = default;
  Database(Database&& other) noexcept : db_(other.db_), pool_(std::move(other.pool_)) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  // Closes the connection; statements still alive keep it until they are finalized.
  ~Database();

  // Opens `path` (SQLITE_OPEN_* bits in `flags`) through the encrypting VFS. A path holding a NUL
  // byte is refused.
  static Result<Database> open(std::string_view path, int flags = kDefaultFlags);

  // Keys the main database with a raw 256-bit key given as 64 hexadecimal digits, and asks for the
  // reserved bytes per page that the encrypted page format needs. The key goes to the VFS directly
  // (the file control behind `PRAGMA key`), so no SQL text, statement or SQLite allocation ever
  // holds it. Without the encrypting VFS the key is ignored, as SQLite ignores an unknown pragma;
  // `PRAGMA cipher_version` then answers no row.
  Result<void> key(const crypto::SecretBuffer& hex_key, std::string_view schema = "main");

  // Runs one or more statements, ignoring their rows.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql, bool persistent = false);
  // The statement of `sql` from the connection's pool, prepared on first use and kept after it:
  // the statement comes back reset, with no bindings. Reuse saves parsing and planning the same
  // text again. A text holding more than one statement is prepared afresh each time.
  Result<Statement> prepare_pooled(std::string_view sql);
  // Idle statements in the pool.
  std::size_t pooled_count() const noexcept;
  // The first column of the first row as text; none when there is no row (or the value is NULL).
  Result<std::optional<std::string>> query_text(std::string_view sql);
  // Runs a statement and reads its first row's first column as an integer; fails without a row.
  Result<std::int64_t> query_int64(std::string_view sql);

  bool autocommit() const noexcept;
  std::int64_t last_insert_rowid() const noexcept;
  std::int64_t changes() const noexcept;
  // Rows inserted, updated or deleted through this connection since it opened, triggers included.
  std::int64_t total_changes() const noexcept;
  void busy_timeout(int milliseconds) noexcept;

  // Closes now and reports a failure to close (for example statements left unfinalized).
  Result<void> close();

  sqlite3* handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }
  Error error(int rc) const { return error_of(db_, rc); }

 private:
  explicit Database(sqlite3* db) noexcept : db_(db) {}
  // Finalizes the idle statements, then closes (or leaves the close to the last statement alive).
  void close_now() noexcept;

  sqlite3* db_ = nullptr;
  // Owned here alone: a statement out of the pool only watches it, so one that outlives its
  // connection is finalized instead of given back.
  std::shared_ptr<detail::StatementPool> pool_;
};

enum class Begin { deferred, immediate, exclusive };

// The statement text that opens a transaction of that kind ("BEGIN DEFERRED", ...).
std::string_view begin_sql(Begin kind) noexcept;

// A transaction on a connection. One that owns its transaction and is destroyed before commit()
// or rollback() rolls it back, so an early return or an exception never leaves a transaction open
// for later statements to join by accident. One that joined a transaction already open leaves its
// end to the owner: commit() and rollback() do nothing.
class Transaction {
 public:
  Transaction() noexcept = default;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Opens a transaction; fails when one is already open.
  static Result<Transaction> begin(Database& db, Begin kind = Begin::deferred);
  // Opens a transaction when the connection has none, else works inside the open one.
  static Result<Transaction> begin_or_join(Database& db, Begin kind = Begin::deferred);

  Result<void> commit();
  // Rolls back an owned transaction; a rollback that SQLite already did is not an error.
  Result<void> rollback();
  bool owns() const noexcept { return db_ != nullptr && owns_; }

 private:
  Transaction(Database* db, bool owns) noexcept : db_(db), owns_(owns) {}
  Database* db_ = nullptr;
  bool owns_ = false;
};

}  // namespace kovra::sqlite
