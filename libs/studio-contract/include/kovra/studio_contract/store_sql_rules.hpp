#pragma once
// What no SQL a Studio brings may reach in its stores, whichever connection runs it (a migration,
// a core's statement, the agent's query): the function that hands SQL text native addresses, and
// virtual tables of any module but the full-text one the stores offer. Every store authorizer asks
// this one rule first.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

struct sqlite3;

namespace kovra::studio_contract {

// The one virtual-table module a Studio store may create tables of.
inline constexpr std::string_view kStoreTableModule = "fts5";

// Whether an authorizer request (SQLite's action code and its first two texts) calls a function
// no Studio SQL may call (fts3_tokenizer: a tokenizer registered at any address, or the address
// of one), or creates a virtual table of another module than fts5 (fts3 and fts4 run the
// tokenizers that function registers; the other modules are no part of a Studio's stores).
bool outside_store_sql(int action, const char* first, const char* second);

// What a Studio's SQL text (a migration, a core's statement) holds that no store runs, found in
// the text before SQLite reads any of it:
// - a NUL byte: SQLite stops reading there, so the statements after it would be dropped unseen;
// - a call of the function the rule above refuses, anywhere: SQLite reads some expressions of a
//   schema only later, where no authorizer runs (an added column's CHECK when it reloads the
//   schema, a DEFAULT, a trigger's or a view's body), so their author is told at the statement
//   that wrote them. The text is read in SQLite's own tokens (sql_tokens.hpp): a call is the name
//   as a bare or quoted name token (any letter case; a string literal never calls) followed by
//   "(", with white space and comments between, unless the tokens before it make it the table
//   of CREATE TABLE, INSERT ... INTO, REFERENCES or CREATE INDEX ... ON. Anywhere else, a name
//   position included (a view's or a common table's column list, a type's size), it counts as a
//   call: in doubt the rule refuses.
struct SqlTextRefusal {
  enum class Kind { nul_byte, function };
  Kind kind;
  std::string function;  // the called name as written, unquoted (Kind::function)
};
std::optional<SqlTextRefusal> refused_sql_text(std::string_view sql);

// An object of a store's main or temporary schema that calls the function the rule above refuses
// whenever SQLite reads it.
struct SchemaCall {
  std::string schema;    // "main" or "temp"
  std::string type;      // as sqlite_schema names it: "table", "index", "view" or "trigger"
  std::string name;
  std::string function;  // the called name as written (a table's or an index's) or as SQLite has it
  std::string sql;       // the object's text in the schema
};

// The objects of the main, then the temporary schema of `db` that call the function, in the
// schemas' order, each found the way SQLite reads it: a view's body is compiled (never run) and a
// trigger compiled inside the statements that fire it, under an authorizer of this call's own that hears of
// each call and of the view or trigger making it (a common table or a column named like the
// function calls nothing); a table's and an index's own text, whose DEFAULT, CHECK and generated
// expressions SQLite reads where no authorizer runs, by the text rule. Asked after SQL that may
// change a schema, whichever way SQLite wrote the text (an ALTER TABLE rewrites it). `db`'s
// authorizer is left unset: a caller that had one sets it again.
Result<std::vector<SchemaCall>> schema_calls(sqlite3* db);

// The same object, with the same text, in both.
bool same_object(const SchemaCall& a, const SchemaCall& b);

// The first of `after` that `before` does not hold: a call the SQL between them stored.
const SchemaCall* first_new_call(const std::vector<SchemaCall>& before, const std::vector<SchemaCall>& after);

// Whether an authorizer request compiles a statement that writes a text SQLite reads again where no
// authorizer runs: a table's (CREATE TABLE, ALTER TABLE) or an index's. Such a statement passes the
// text rule before it runs. A view's or a trigger's body is compiled wherever it is used, which
// schema_calls asks of SQLite itself.
bool writes_table_text(int action);

// Whether an authorizer request compiles a statement that stores a view's or a trigger's body.
bool stores_body(int action);

// SQLite's own wording of an authorizer's refusal of the function `name`: what a core's statement
// that calls it fails with on every road.
std::string refused_function_text(std::string_view name);

// Whether an authorizer request is the pragma the full-text module runs by itself whenever it
// creates or reads one of its tables: reading `data_version` (no value given), a counter of the
// file's changes. The migration's and the core's authorizers allow it whatever their own pragma
// rules say; without it no fts5 table can be made or searched.
bool is_full_text_pragma(int action, const char* first, const char* second);

// Whether an authorizer request is the check SQLite runs by itself while an ALTER TABLE ... ADD
// COLUMN of `altered` runs, when the new column has a CHECK or NOT NULL constraint (or the table is
// STRICT): a `quick_check` pragma of that one table, proving the rows already there satisfy it.
// The caller asks only while that statement runs; any other `quick_check` stays refused.
bool is_added_column_check(int action, const char* first, const char* second, std::string_view altered);

}  // namespace kovra::studio_contract
