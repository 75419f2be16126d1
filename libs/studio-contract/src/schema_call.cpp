// Which object of a store's schema calls the function no store runs, as SQLite reads each.

#include <sqlite3.h>

#include <optional>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kovra/base/ascii.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/studio_contract/sql_tokens.hpp"
#include "kovra/studio_contract/store_sql_rules.hpp"

namespace kovra::studio_contract {
namespace {

constexpr std::string_view kSchemas[] = {"main", "temp"};

struct SchemaObject {
  std::string schema;
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
};

std::string quoted_identifier(std::string_view name) {
  std::string out = "\"";
  for (const char c : name) out.append(c == '"' ? 2 : 1, c);
  return out + "\"";
}

// Prepared here rather than through a statement cache: the caller's cache may hold the statement
// that changed the schema. With its terminator, so that SQLite reads the text in place.
Result<sqlite::Statement> compiled(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
  sqlite::Statement stmt(raw);
  if (rc != SQLITE_OK) return sqlite::error_of(db, rc);
  return stmt;
}

Result<std::vector<SchemaObject>> objects_of(sqlite3* db) {
  std::vector<SchemaObject> out;
  for (const auto schema : kSchemas) {
    KOVRA_TRY(auto stmt, compiled(db, "SELECT type, name, tbl_name, sql FROM " + std::string(schema) +
                                          ".sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid"));
    for (;;) {
      KOVRA_TRY(const bool row, stmt.step());
      if (!row) break;
      out.push_back({std::string(schema), std::string(stmt.column_text(0)), std::string(stmt.column_text(1)),
                     std::string(stmt.column_text(2)), std::string(stmt.column_text(3))});
    }
  }
  return out;
}

// The views and triggers SQLite names as making a call of the function while it compiles, with the
// function's name as SQLite has it.
struct Makers {
  std::map<std::string, std::string> calls;
  bool failed = false;  // a maker that could not be noted
};

// What the probe compiling at the moment stands for: the view whose body is compiled on its own,
// to which a call SQLite makes no view or trigger responsible belongs.
struct Probe {
  Makers makers;
  const std::string* view = nullptr;
};

int note_maker(void* context, int action, const char*, const char* function, const char*,
               const char* maker) noexcept {
  if (!outside_store_sql(action, nullptr, function)) return SQLITE_OK;
  auto& probe = *static_cast<Probe*>(context);
  if (maker == nullptr && probe.view == nullptr) return SQLITE_OK;
  try {
    probe.makers.calls.emplace(maker != nullptr ? std::string(maker) : *probe.view, function);
  } catch (...) {
    probe.makers.failed = true;
  }
  return SQLITE_OK;
}

// A view's SELECT, after the AS that ends its name and columns. SQLite refuses a function that
// refuses use from a schema before it asks the authorizer, so a view's body is compiled as the
// top-level statement it was written as.
std::optional<std::string> view_body(const std::string& sql) {
  SqlTokens reader(sql);
  SqlToken token;
  int depth = 0;
  while (reader.next_significant(token)) {
    if (token.kind == SqlToken::Kind::punctuation && token.text == "(") ++depth;
    if (token.kind == SqlToken::Kind::punctuation && token.text == ")") --depth;
    if (depth == 0 && token.kind == SqlToken::Kind::name && ascii::equals_ignoring_case(token.text, "AS")) {
      return sql.substr(static_cast<std::size_t>(token.text.data() + token.text.size() - sql.data()));
    }
  }
  return std::nullopt;
}

// A compile that fails (a view of a dropped table, a statement no trigger makes possible) hears
// what it heard before it failed, which is all this asks of it.
void compile_only(sqlite3* db, const std::string& sql) { (void)compiled(db, sql); }

// The columns an UPDATE may set: neither generated nor hidden.
Result<std::vector<std::string>> settable_columns(sqlite3* db, const std::string& schema, const std::string& table) {
  KOVRA_TRY(auto stmt, compiled(db, "SELECT name FROM pragma_table_xinfo(?1, ?2) WHERE hidden = 0"));
  KOVRA_TRY_VOID(stmt.bind_text(1, table));
  KOVRA_TRY_VOID(stmt.bind_text(2, schema));
  std::vector<std::string> out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.emplace_back(stmt.column_text(0));
  }
}

// Every statement that fires a trigger of the table, compiled: SQLite compiles each trigger's
// WHEN and body into the statement that fires it.
Result<void> compile_firing(sqlite3* db, const std::string& schema, const std::string& table) {
  KOVRA_TRY(const auto columns, settable_columns(db, schema, table));
  const std::string target = schema + "." + quoted_identifier(table);
  std::string names;
  std::string nulls;
  std::string sets;
  for (const auto& column : columns) {
    const std::string sep = names.empty() ? "" : ", ";
    names += sep + quoted_identifier(column);
    nulls += sep + "NULL";
    sets += sep + quoted_identifier(column) + " = " + quoted_identifier(column);
  }
  // Given values, not defaults: a default that fails to compile would stop the triggers' compile.
  compile_only(db, columns.empty() ? "INSERT INTO " + target + " DEFAULT VALUES"
                                   : "INSERT INTO " + target + "(" + names + ") VALUES(" + nulls + ")");
  if (!columns.empty()) compile_only(db, "UPDATE " + target + " SET " + sets);
  compile_only(db, "DELETE FROM " + target);
  return ok();
}

// Triggers compile into a statement only while they are on: on for the probe, then as they were.
Result<Makers> makers_of(sqlite3* db, const std::vector<SchemaObject>& objects) {
  int triggers = 1;
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &triggers) != SQLITE_OK ||
      sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr) != SQLITE_OK) {
    return sqlite::error_of(db, sqlite3_errcode(db));
  }
  Probe probe;
  sqlite3_set_authorizer(db, &note_maker, &probe);
  Result<void> compiled_all = ok();
  std::set<std::pair<std::string, std::string>> fired;
  for (const auto& object : objects) {
    if (object.type == "view") {
      if (const auto body = view_body(object.sql)) {
        probe.view = &object.name;
        compile_only(db, *body);
        probe.view = nullptr;
      }
    }
    if (object.type != "trigger") continue;
    // A temporary trigger may be on a table of the main schema.
    for (const auto schema : kSchemas) {
      if (!fired.emplace(std::string(schema), object.table).second) continue;
      if (compiled_all) compiled_all = compile_firing(db, std::string(schema), object.table);
    }
  }
  sqlite3_set_authorizer(db, nullptr, nullptr);
  if (sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, triggers, nullptr) != SQLITE_OK) {
    return sqlite::error_of(db, sqlite3_errcode(db));
  }
  if (!compiled_all) return std::move(compiled_all).error();
  if (probe.makers.failed) return sqlite::error_of(db, SQLITE_NOMEM);
  return std::move(probe.makers);
}

}  // namespace

Result<std::vector<SchemaCall>> schema_calls(sqlite3* db) {
  KOVRA_TRY(const auto objects, objects_of(db));
  KOVRA_TRY(const auto makers, makers_of(db, objects));
  std::vector<SchemaCall> out;
  for (const auto& object : objects) {
    std::string function;
    if (object.type == "view" || object.type == "trigger") {
      if (const auto made = makers.calls.find(object.name); made != makers.calls.end()) function = made->second;
    } else if (auto refusal = refused_sql_text(object.sql);
               refusal && refusal->kind == SqlTextRefusal::Kind::function) {
      function = std::move(refusal->function);
    }
    if (!function.empty()) out.push_back({object.schema, object.type, object.name, std::move(function), object.sql});
  }
  return out;
}

bool same_object(const SchemaCall& a, const SchemaCall& b) {
  return a.schema == b.schema && a.type == b.type && a.name == b.name && a.sql == b.sql;
}

const SchemaCall* first_new_call(const std::vector<SchemaCall>& before, const std::vector<SchemaCall>& after) {
  for (const auto& call : after) {
    const bool held =
        std::any_of(before.begin(), before.end(), [&](const SchemaCall& b) { return same_object(b, call); });
    if (!held) return &call;
  }
  return nullptr;
}

}  // namespace kovra::studio_contract
