// Store descriptions and the summaries of several stores.

#include "kovra/studio_stores/store_schema.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <string>

#include "kovra/studio_stores/migration_records.hpp"
#include "kovra/studio_stores/store_files.hpp"
#include "kovra/studio_stores/store_query.hpp"

namespace kovra::studio_stores {
namespace {

// SQLite keeps names with this prefix for its own objects, such as sqlite_sequence.
constexpr std::string_view kSqlitePrefix = "sqlite_";

// Table names cannot be bound as statement parameters, so they go into the SQL text as quoted
// identifiers, with each inner double quote doubled: a"b becomes "a""b". Without the doubling,
// such a name would end the identifier early.
std::string quoted_name(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<json::Array> columns_of(sqlite::Database& db, std::string_view table) {
  KOVRA_TRY(auto stmt, db.prepare(R"(SELECT name, type, "notnull", pk FROM pragma_table_info(?1))"));
  KOVRA_TRY_VOID(stmt.bind_text(1, table));
  json::Array columns;
  while (true) {
    KOVRA_TRY(bool row, stmt.step());
    if (!row) break;
    json::Object column;
    column["name"] = stmt.column_text(0);
    column["type"] = stmt.column_text(1);
    column["not_null"] = stmt.column_int64(2) == 1;
    // pk is the column's position within the primary key, counted from 1, and 0 outside it. With
    // PRIMARY KEY (a, b) the values are 1 and 2, so a test for 1 alone would miss b.
    column["primary_key"] = stmt.column_int64(3) > 0;
    columns.push_back(std::move(column));
  }
  return columns;
}

Result<json::Value> row_count(sqlite::Database& db, std::string_view table) {
  KOVRA_TRY(auto stmt, db.prepare("SELECT COUNT(*) FROM " + quoted_name(table)));
  KOVRA_TRY(bool row, stmt.step());
  if (!row) return json::Value(nullptr);
  return json::Value(stmt.column_int64(0));
}

// Any failure of this read is no version: a store that never migrated has no record table.
json::Value schema_version(sqlite::Database& db) {
  auto stmt = db.prepare("SELECT MAX(version) FROM kovra_studio_migrations");
  if (!stmt) return nullptr;
  auto row = stmt->step();
  // MAX over an empty table still yields one row, holding NULL, so the null check is needed
  // besides the row check.
  if (!row || !*row || stmt->column_is_null(0)) return nullptr;
  return stmt->column_int64(0);
}

constexpr std::string_view kFullTextKind = "fts5";

bool is_transient(int rc) {
  // Extended result codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_INTERRUPT:
      return true;
    default:
      return false;
  }
}

// The pointer refers into `unreadable`, so it holds only while that vector is alive and unchanged;
// null means the table is not listed there.
const UnreadableTable* unreadable_named(const std::vector<UnreadableTable>& unreadable, std::string_view name) {
  for (const auto& table : unreadable) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

// An entry that cannot be read (a full-text table its module cannot open, or a view of one):
// named, with why, and nothing read of it.
json::Object unreadable_entry(std::string_view name, std::string_view kind, std::string error) {
  json::Object entry;
  entry["name"] = name;
  entry["kind"] = kind;
  entry["columns"] = json::Array{};
  entry["rows"] = nullptr;
  entry["error"] = std::move(error);
  return entry;
}

// Rows are counted for ordinary and full-text tables only. For a view or another virtual table
// `rows` is null, which avoids running the view's query. The first failing read ends the
// description, and the caller decides whether an unreadable table explains it.
Result<json::Object> describe_table(sqlite::Database& db, std::string_view name, std::string_view kind) {
  json::Object table;
  table["name"] = name;
  table["kind"] = kind;
  KOVRA_TRY(auto columns, columns_of(db, name));
  table["columns"] = std::move(columns);
  if (kind == "table" || kind == kFullTextKind) {
    KOVRA_TRY(auto rows, row_count(db, name));
    table["rows"] = std::move(rows);
  } else {
    table["rows"] = nullptr;
  }
  return table;
}

// The described kind of one entry of the table list: its own type, with a virtual table named
// by its module when that is the full-text one.
std::string_view kind_of(std::string_view listed, std::string_view name, const std::vector<std::string>& full_text) {
  if (listed != "virtual") return listed;
  const bool fts5 = std::find(full_text.begin(), full_text.end(), name) != full_text.end();
  return fts5 ? kFullTextKind : listed;
}

}  // namespace

bool is_internal_name(std::string_view name) {
  return is_reserved_table(name) || name.starts_with(kSqlitePrefix);
}

// Recognizes a full-text table by its shadow table: a virtual table `notes` counts when the same
// schema has a shadow table `notes_config`. Only the main schema is searched.
Result<std::vector<std::string>> full_text_tables(sqlite::Database& db) {
  KOVRA_TRY(auto stmt, db.prepare("SELECT v.name FROM pragma_table_list v JOIN pragma_table_list s "
                                  "ON s.schema = v.schema AND s.name = v.name || '_config' "
                                  "WHERE v.schema = 'main' AND v.type = 'virtual' AND s.type = 'shadow'"));
  std::vector<std::string> out;
  while (true) {
    KOVRA_TRY(bool row, stmt.step());
    if (!row) break;
    out.emplace_back(stmt.column_text(0));
  }
  return out;
}

// Compiling a SELECT makes SQLite connect the virtual table through its module, so a table that
// cannot be opened fails here without any row being read. Nothing is stepped.
Result<std::vector<UnreadableTable>> connect_full_text_tables(sqlite::Database& db) {
  KOVRA_TRY(const auto names, full_text_tables(db));
  std::vector<UnreadableTable> unreadable;
  for (const auto& name : names) {
    const std::string sql = "SELECT 1 FROM " + quoted_name(name);
    sqlite3_stmt* raw = nullptr;
    // With its terminator: SQLite reads the text in place.
    const int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
    sqlite::Statement compiled(raw);
    if (rc == SQLITE_OK) continue;
    // A store that is busy, or a connection out of memory, says nothing of the table itself.
    if (is_transient(rc)) return db.error(rc);
    // The message is copied at once, since a later call on the same connection can replace it.
    unreadable.push_back({name, sqlite3_errmsg(db.handle())});
  }
  return unreadable;
}

// Traces a failed read to the tables that may have caused it. A message naming one table, such as
// "vtable constructor failed: notes", settles on that table; otherwise every table whose recorded
// reason equals the message is returned. An empty result means the failure has another cause. The
// pointers refer into `unreadable`.
std::vector<const UnreadableTable*> tables_behind(std::string_view message,
                                                  const std::vector<UnreadableTable>& unreadable) {
  for (const auto& table : unreadable) {
    if (message == "vtable constructor failed: " + table.name) return {&table};
  }
  std::vector<const UnreadableTable*> out;
  for (const auto& table : unreadable) {
    if (message == table.reason) out.push_back(&table);
  }
  return out;
}

// `tables` must not be empty, as the first entry supplies the reason. Several tables come from
// tables_behind only when they share one reason, so the first speaks for all.
std::string unreadable_text(const std::vector<const UnreadableTable*>& tables) {
  std::string names;
  for (const auto* table : tables) names += (names.empty() ? "" : ", ") + table->name;
  const std::string_view subject = tables.size() == 1 ? "the full-text table " : "one of the full-text tables ";
  return std::string(subject) + names + " cannot be read: " + tables.front()->reason;
}

// Full-text tables are tried before the listing, so their failures are known when an entry, such
// as a view over one, fails in turn. Failures traced to them become entries with an `error`; any
// other failure ends the whole description.
Result<json::Object> describe_schema(const std::filesystem::path& store) {
  KOVRA_TRY(auto db, open_for_query(store));
  KOVRA_TRY(const auto full_text, full_text_tables(db));
  KOVRA_TRY(const auto unreadable, connect_full_text_tables(db));
  // SQLite's own list tells a virtual table's shadow tables from the Studio's tables.
  KOVRA_TRY(auto stmt, db.prepare("SELECT name, type FROM pragma_table_list WHERE schema = 'main' "
                                  "AND type IN ('table','view','virtual') ORDER BY name"));
  json::Array tables;
  while (true) {
    KOVRA_TRY(bool row, stmt.step());
    if (!row) break;
    const std::string name(stmt.column_text(0));
    // Held in a local string because `kind` may be a view of it.
    const std::string listed(stmt.column_text(1));
    if (is_internal_name(name)) continue;
    const std::string_view kind = kind_of(listed, name, full_text);
    if (const auto* damaged = unreadable_named(unreadable, name)) {
      tables.push_back(unreadable_entry(name, kind, damaged->reason));
      continue;
    }
    auto table = describe_table(db, name, kind);
    if (!table) {
      const auto behind = tables_behind(table.error().message, unreadable);
      if (behind.empty()) return std::move(table).error();
      tables.push_back(unreadable_entry(name, kind, unreadable_text(behind)));
      continue;
    }
    tables.push_back(std::move(*table));
  }
  json::Object out;
  out["tables"] = std::move(tables);
  out["schema_version"] = schema_version(db);
  return out;
}

// Missing or wrongly typed parts become null or an empty array instead of a failure. A column
// without a name still adds a null, keeping the count and positions. `kind` and `error` are not
// carried over.
json::Value table_summary(const json::Value& entry) {
  const json::Object* object = entry.if_object();
  json::Object summary;
  summary["table"] = object != nullptr ? json::member_or_null(*object, "name") : json::Value(nullptr);
  summary["rows"] = object != nullptr ? json::member_or_null(*object, "rows") : json::Value(nullptr);
  json::Array names;
  const json::Value* columns = object != nullptr ? object->if_contains("columns") : nullptr;
  if (columns != nullptr && columns->is_array()) {
    for (const auto& column : columns->get_array()) {
      names.push_back(column.is_object() ? json::member_or_null(column.get_object(), "name") : json::Value(nullptr));
    }
  }
  summary["columns"] = std::move(names);
  return summary;
}

// Members are named "<install_id>:<key>". One store's failure does not stop the others, and a
// repeated key is described again and overwrites its member.
json::Object store_summaries(std::string_view install_id, const std::filesystem::path& data_folder,
                             const std::vector<std::string>& keys) {
  json::Object out;
  for (const auto& key : keys) {
    const std::string member = std::string(install_id) + ":" + key;
    auto described = describe_schema(store_path(data_folder, key));
    if (!described) {
      // An object here, where a described store has an array, keeps a failed store distinct from
      // one without tables, which gives [].
      out[member] = json::Object{{"omitted", "unavailable"}};
      continue;
    }
    json::Array summaries;
    if (const auto* tables = described->if_contains("tables"); tables != nullptr && tables->is_array()) {
      for (const auto& table : tables->get_array()) summaries.push_back(table_summary(table));
    }
    out[member] = std::move(summaries);
  }
  return out;
}

}  // namespace kovra::studio_stores
