#pragma once
// What no SQL a Studio brings may reach in its stores, whichever connection runs it (a migration,
// a core's statement, the agent's query): the function that hands SQL text native addresses, and
// virtual tables of any module but the full-text one the stores offer. Every store authorizer asks
// this one rule first.

#include <string_view>

namespace kovra::studio_contract {

// The one virtual-table module a Studio store may create tables of.
inline constexpr std::string_view kStoreTableModule = "fts5";

// Whether an authorizer request (SQLite's action code and its first two texts) calls a function
// no Studio SQL may call (fts3_tokenizer: a tokenizer registered at any address, or the address
// of one), or creates a virtual table of another module than fts5 (fts3 and fts4 run the
// tokenizers that function registers; the other modules are no part of a Studio's stores).
bool outside_store_sql(int action, const char* first, const char* second);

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
