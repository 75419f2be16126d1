// The agent's read-only queries on a store.

#include "kovra/studio_stores/store_query.hpp"

#include <sqlite3.h>

#include <cmath>
#include <optional>
#include <string>

#include "kovra/base/sqlite_statements.hpp"
#include "kovra/base/unicode.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "kovra/studio_stores/store_schema.hpp"

namespace kovra::studio_stores {
namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks of one query share with it.
struct QueryWatch {
  Clock::time_point start;
  // The full-text tables the module could not open before the query: a failure that comes from
  // one of them names it.
  std::vector<UnreadableTable> unreadable;
  bool internal_table = false;
  // SQLite does not always report a refusal as SQLITE_AUTH (a CREATE TABLE fails as a plain error
  // with "not authorized"), so the refusal itself is remembered.
  bool refused = false;
};

int past_deadline(void* context) {
  const auto* watch = static_cast<const QueryWatch*>(context);
  return Clock::now() - watch->start > kQueryDeadline ? 1 : 0;
}

// Reading, and the functions and recursion a SELECT needs; everything else is refused, whatever
// SQLite would make of it under `query_only`.
int read_only_authorizer(void* context, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* watch = static_cast<QueryWatch*>(context);
  if (studio_contract::outside_store_sql(action, a1, a2)) {
    watch->refused = true;
    return SQLITE_DENY;
  }
  // What the full-text module reads of the file's change counter while it searches.
  if (studio_contract::is_full_text_pragma(action, a1, a2)) return SQLITE_OK;
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_READ:
      if (a1 != nullptr && is_internal_name(a1)) {
        watch->internal_table = true;
        watch->refused = true;
        return SQLITE_DENY;
      }
      return SQLITE_OK;
    default:
      watch->refused = true;
      return SQLITE_DENY;
  }
}

Error invalid(sqlite3* db) {
  return Error::coded(kQueryInvalid, std::string(kQueryInvalid) + ": " + sqlite3_errmsg(db));
}

Error invalid(std::string_view why) {
  return Error::coded(kQueryInvalid, std::string(kQueryInvalid) + ": " + std::string(why));
}

// The failure of a prepare, or of a step that prepared the statement again, in the order that
// names the most specific cause.
Error refusal(sqlite3* db, int rc, const QueryWatch& watch) {
  if (const auto tables = tables_behind(sqlite3_errmsg(db), watch.unreadable); !tables.empty()) {
    return invalid(unreadable_text(tables));
  }
  if (watch.internal_table) return Error::coded(kQueryInternalTable);
  if (watch.refused || (rc & 0xff) == SQLITE_AUTH) return Error::coded(kQueryNotReadOnly);
  return invalid(db);
}

Error step_failure(sqlite3* db, int rc, const QueryWatch& watch) {
  switch (rc & 0xff) {
    case SQLITE_INTERRUPT:
      return Error::coded(kQueryTimeout);
    case SQLITE_TOOBIG:
      return invalid(db);
    case SQLITE_AUTH:
      return refusal(db, rc, watch);
    default:
      return sqlite::error_of(db, rc);
  }
}

// The text as UTF-8 with ill-formed bytes replaced, cut to its first kQueryTextScalars scalars.
std::string shown_text(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  for (std::size_t n = 0; i < raw.size() && n < kQueryTextScalars; ++n) unicode::append(out, unicode::next(raw, i));
  return out;
}

json::Value cell(sqlite3_stmt* stmt, int column) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER:
      return sqlite3_column_int64(stmt, column);
    case SQLITE_FLOAT: {
      const double v = sqlite3_column_double(stmt, column);
      return std::isfinite(v) ? json::Value(v) : json::Value(nullptr);
    }
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      return json::Value(shown_text(std::string_view(text == nullptr ? "" : text, size)));
    }
    case SQLITE_BLOB:
      return json::Value("<" + std::to_string(sqlite3_column_bytes(stmt, column)) + " bytes>");
    default:
      return nullptr;
  }
}

std::size_t json_size(const json::Value& v) {
  json::CountingSink sink;
  json::write(sink, v);
  return sink.count();
}

// The compact JSON text an answer takes so far, kept within kQueryAnswerBytes as names and values
// are added: an answer without names or rows, `truncated` at its longest, to begin with.
struct AnswerText {
  std::size_t bytes = json_size(json::Value(json::Object{{"columns", json::Array{}}, {"rows", json::Array{}},
                                                         {"truncated", false}}));
};

Result<json::Array> column_names(sqlite3_stmt* stmt, AnswerText& text) {
  json::Array names;
  const int count = sqlite3_column_count(stmt);
  for (int c = 0; c < count; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    if (name == nullptr) return sqlite::error_of(sqlite3_db_handle(stmt), SQLITE_NOMEM);
    json::Value value(name);
    text.bytes += json_size(value) + (c > 0 ? 1 : 0);
    if (text.bytes > kQueryAnswerBytes) {
      return invalid("the names of the answer's " + std::to_string(count) + " columns take more than " +
                     std::to_string(kQueryAnswerBytes) + " bytes; select fewer columns, or name them shorter with AS");
    }
    names.push_back(std::move(value));
  }
  return names;
}

// The current row converted, its values' sizes added to `values`; none when the row would take the
// answer past kQueryAnswerBytes, which then converts none of its later values.
std::optional<json::Array> fitting_row(sqlite3_stmt* stmt, AnswerText& text, bool first, std::size_t& values) {
  json::Array row;
  std::size_t row_bytes = first ? 2 : 3;
  std::size_t row_values = 0;
  for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
    row.push_back(cell(stmt, c));
    const std::size_t value = json_size(row.back());
    row_values += value;
    row_bytes += value + (c > 0 ? 1 : 0);
    if (text.bytes + row_bytes > kQueryAnswerBytes) return std::nullopt;
  }
  text.bytes += row_bytes;
  values += row_values;
  return row;
}

// Prepares exactly one statement; text after it that is more than white space, comments or empty
// statements is a second statement and refused.
Result<sqlite::Statement> prepare_one(sqlite3* db, std::string_view sql, const QueryWatch& watch) {
  // Compiled from a copy that ends in a terminator, so that SQLite reads it in place.
  const std::string text(sql);
  sqlite::StatementWalk statements(db, text);
  auto stmt = statements.next_stretch();
  if (!stmt) return refusal(db, sqlite3_errcode(db), watch);
  if (!*stmt) return invalid("the text holds no SQL statement");
  auto second = statements.next();
  if (!second) return refusal(db, sqlite3_errcode(db), watch);
  if (*second) return invalid("only one SQL statement may be given");
  return std::move(*stmt);
}

}  // namespace

Result<sqlite::Database> open_for_query(const std::filesystem::path& store) {
  KOVRA_TRY(auto kind, entry_kind(store));
  if (kind == EntryKind::absent) return Error::coded(kStoreEmpty);
  KOVRA_TRY(auto db, open_store(store, StoreOpen::read_only, kQueryBusyMs));
  sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, kQueryValueBytes);
  KOVRA_TRY_VOID(db.exec("PRAGMA query_only=1"));
  return db;
}

Result<json::Object> query(const std::filesystem::path& store, std::string_view sql, std::uint64_t limit) {
  KOVRA_TRY(auto db, open_for_query(store));
  KOVRA_TRY(auto unreadable, connect_full_text_tables(db));
  sqlite3* handle = db.handle();
  QueryWatch watch{Clock::now(), std::move(unreadable)};
  sqlite3_progress_handler(handle, kProgressInstructions, past_deadline, &watch);
  sqlite3_set_authorizer(handle, read_only_authorizer, &watch);
  KOVRA_TRY(auto stmt, prepare_one(handle, sql, watch));
  if (sqlite3_stmt_readonly(stmt.handle()) == 0) return Error::coded(kQueryNotReadOnly);

  AnswerText text;
  KOVRA_TRY(auto columns, column_names(stmt.handle(), text));
  if (const int wanted = sqlite3_bind_parameter_count(stmt.handle()); wanted > 0) {
    return Error::coded(sqlite::kErrorCode,
                        "Wrong number of parameters passed to query. Got 0, needed " + std::to_string(wanted));
  }

  const std::uint64_t cap = limit == 0 ? 1 : std::min(limit, kQueryRowCap);
  json::Array rows;
  std::size_t size = 0;
  bool truncated = false;
  while (true) {
    const int rc = sqlite3_step(stmt.handle());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return step_failure(handle, rc, watch);
    if (rows.size() >= cap || size > kQuerySizeBudget) {
      truncated = true;
      break;
    }
    auto row = fitting_row(stmt.handle(), text, rows.empty(), size);
    if (!row) {
      truncated = true;
      break;
    }
    rows.push_back(std::move(*row));
  }
  json::Object out;
  out["columns"] = std::move(columns);
  out["rows"] = std::move(rows);
  out["truncated"] = truncated;
  return out;
}

Result<json::Value> run_data_tool(std::string_view tool, const std::filesystem::path& store, std::string_view sql,
                                  std::uint64_t limit) {
  if (tool == kSchemaTool) {
    KOVRA_TRY(auto described, describe_schema(store));
    return json::Value(std::move(described));
  }
  KOVRA_TRY(auto rows, query(store, sql, limit));
  return json::Value(std::move(rows));
}

}  // namespace kovra::studio_stores
