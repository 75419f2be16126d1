#pragma once
// A core's SQLite stores: one connection per store, opened at start and kept for the process's
// life, each with a 5 s busy time-out, the store authorizer, the limits of third-party SQL
// (kovra/base/sqlite_limits.hpp), a progress handler that stops a statement once the action's
// deadline has passed, and a cache of its 16 most recently used statements. The host function
// `sql` runs one statement per call on one of them. One function call the progress handler cannot
// stop (an O(n·m) LIKE) is the worker's watchdog's to end, with the whole worker.
//
// Failures are host failures: the code "studio_worker_host" and, as the message, the exact text
// the core's Error carries ("not authorized", "Multiple statements provided", SQLite's own
// message, ...). A text that holds a NUL byte or calls a function no store runs (the contract's
// SQL text rule) is refused before SQLite reads it, the latter with SQLite's own words for an
// authorizer's refusal of that function.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovra/base/result.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_worker_host/action_clock.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kovra::studio_worker_host {

inline constexpr int kStoreBusyMs = 5000;
inline constexpr std::size_t kStatementCacheSize = 16;
// SQLite virtual machine instructions between two looks at the deadline.
inline constexpr int kProgressInstructions = 1000;

// What a statement whose text holds a NUL byte fails with: SQLite would stop reading there and
// run the text before it alone.
inline constexpr std::string_view kNulRefusal = "SQL không được chứa ký tự NUL (byte 0).";

// The answers SQLite's authorizer callback takes (SQLITE_OK and SQLITE_DENY).
enum class Authorization { allow, deny };

// The rule of a store connection for one action SQLite is about to compile: `action` is the
// SQLITE_* action code, `arg1` and `arg2` its two texts (null when SQLite passes none).
Authorization store_authorizer(int action, const char* arg1, const char* arg2);

class StoreConnection {
 public:
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;
  ~StoreConnection();

  // Opens `path` read-write (created when missing, URI names allowed, no SQLite mutex) on SQLite's
  // default VFS, without a key or pragma; the empty path is a private temporary database.
  // `clock` may be null (no deadline ever passes); it must outlive the connection. Failures:
  // "Không mở được kho <name>: <SQLite's message>" for the open, SQLite's message alone for the
  // busy time-out.
  static Result<std::unique_ptr<StoreConnection>> open(std::string_view name, std::string_view path,
                                                       const ActionClock* clock);

  // Runs one statement: `run` says mode "run" (a StoreResult answer) rather than all rows.
  // `params` holds the parameter values as one JSON array (anything else binds nothing).
  Result<std::string> execute(bool run, std::string_view sql, std::string_view params);

  // True while the connection is inside a transaction.
  bool in_transaction() const;
  // Rolls back the open transaction, if any.
  void rollback();

  std::size_t cached_statements() const { return cache_.size(); }
  sqlite3* handle() const { return db_; }

 private:
  // A compiled statement, and the table it alters (empty when none): a rename's new name reaches
  // no authorizer, so such a statement runs where its effect on the reserved names can be undone,
  // and an added column's check of the rows already there is let through while it runs.
  // A statement that stores a view's or a trigger's body runs the same way, and is refused when
  // the schema then holds a call of a function no store runs that it did not hold before
  // (studio_contract::schema_calls).
  struct Compiled {
    sqlite3_stmt* stmt = nullptr;
    std::string altered;
    bool stores_body = false;
  };
  // What the authorizer heard while a statement compiled.
  struct Writes {
    bool table_text = false;  // a table's or an index's text (studio_contract::writes_table_text)
    bool body = false;        // a view's or a trigger's body (studio_contract::stores_body)
  };
  // The schema before a watched statement runs.
  struct SchemaBefore {
    std::vector<std::string> reserved;
    std::vector<studio_contract::SchemaCall> calls;  // when the statement stores a body
  };
  struct Cached {
    std::string sql;
    Compiled compiled;
  };
  using CacheList = std::list<Cached>;

  StoreConnection(sqlite3* db, const ActionClock* clock) : db_(db), clock_(clock) {}
  // The compiled statement of the trimmed text, from the cache or compiled now; null for a text
  // that holds no statement. Taken out of the cache while it runs.
  Result<Compiled> take(std::string_view trimmed);
  // Puts a statement back as the most recently used, finalizing the least recently used beyond 16.
  void give_back(std::string_view trimmed, Compiled compiled);
  // Runs a statement that alters a table or stores a body inside a savepoint of its own, rolled
  // back with "not authorized" when the store's schema gained an object under a reserved name (or
  // the check could not tell), or with SQLite's words for the function when it gained a call.
  Result<std::string> run_altering(const Compiled& compiled,
                                   const std::function<Result<std::string>()>& run_statement);
  // The schema as `run_altering` compares it, then its savepoint opened.
  Result<SchemaBefore> schema_before(bool stores_body);
  // The answer of a watched statement that ran: kept (the savepoint released) unless the reserved
  // objects gained one since `before`, or the schema a call; a failure leaves the savepoint to be
  // undone.
  Result<std::string> keep_or_refuse(const SchemaBefore& before, bool stores_body, Result<std::string> answer);
  static int authorize(void* self, int action, const char* arg1, const char* arg2, const char*,
                       const char*) noexcept;
  static int on_progress(void* self);
  void pause_progress();
  void resume_progress();
  // Runs `step` with the progress handler off: what surrounds a statement (a savepoint, the
  // rollback after a stopped action) must finish even once the deadline has passed.
  template <typename Step>
  auto unstoppable(Step&& step) {
    pause_progress();
    auto out = step();
    resume_progress();
    return out;
  }

  sqlite3* db_;
  const ActionClock* clock_;
  std::string saw_alter_;  // the table an ALTER TABLE names, set by the authorizer while it compiles
  Writes saw_writes_;      // what the statement compiling writes, set by the authorizer
  std::string running_alter_;  // the table the running statement alters, or empty
  CacheList cache_;  // most recently used first
  std::unordered_map<std::string_view, CacheList::iterator> index_;
};

// Store name -> connection; names compare byte for byte and iterate in ascending byte order.
using StoreMap = std::map<std::string, std::unique_ptr<StoreConnection>, std::less<>>;

// Opens a store and puts it into `stores` under `name`, replacing an earlier one of that name.
Result<void> open_store(StoreMap& stores, std::string_view name, std::string_view path,
                        const ActionClock* clock);

// The host function `sql`: each argument is one JSON text as the core passed it (a text that does
// not parse counts as null): store name, mode, SQL text, parameter array.
Result<std::string> sql_call(StoreMap& stores, std::string_view name, std::string_view mode,
                             std::string_view sql, std::string_view params);

// After an action or load that was stopped (interrupt, out of memory): rolls back every store
// connection still inside a transaction, so the runtime's migrations and backups are not blocked
// by a transaction whose ROLLBACK never ran. Not for a normally ending action, whose open
// transaction stays open.
void rollback_open_transactions(StoreMap& stores);

}  // namespace kovra::studio_worker_host
