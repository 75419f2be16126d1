#pragma once
// What the agent and a run's Studio context learn of a store without running its Studio: the
// tables and views with their columns and row counts, and a short summary of several stores of
// one install. The runtime's own tables and SQLite's are never shown. Reads open the store the way
// a query does (read-only, no link followed), with no deadline: a description is bounded by the
// store's own schema.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::studio_stores {

// A name the agent never sees nor reads: the runtime's reserved tables and SQLite's own.
bool is_internal_name(std::string_view name);

// {tables: [{name, kind, columns: [{name, type, not_null, primary_key}], rows}], schema_version}:
// `kind` is "table", "view", "fts5" for a full-text table (its columns the ones it was made with)
// or "virtual" for a virtual table of another module (its rows null). A full-text table's own
// tables (its shadow tables) are its own business and not listed. A full-text table its module
// cannot open (its own tables damaged) is listed with no columns, rows null and `error`, SQLite's
// reason; a view that reaches one is listed the same way, its `error` naming the table. The rest
// of the store is still described. A missing store fails with
// `studio_store_empty`.
Result<json::Object> describe_schema(const std::filesystem::path& store);

// The store's full-text tables in the main schema, by name: the virtual tables that own a
// `<name>_config` shadow table, which among the modules a store connection knows only fts5 has.
Result<std::vector<std::string>> full_text_tables(sqlite::Database& db);

// A full-text table its module could not open, and SQLite's reason (the module's own text, which
// names no table).
struct UnreadableTable {
  std::string name;
  std::string reason;
};

// The full-text module connects to each of its tables the first time a statement names it, and
// doing so reads and rewrites the table's schema entry, which the agent's query authorizer never
// allows: each table is connected before that authorizer is set, by a statement compiled and not
// run. A table that cannot be connected stays so and is returned, so that only a statement that
// reaches it fails; a busy store fails the whole step.
Result<std::vector<UnreadableTable>> connect_full_text_tables(sqlite::Database& db);

// The tables of `unreadable` an SQLite failure text comes from. Named directly under an
// authorizer that refuses what the module's connect asks, a table is named by SQLite ("vtable
// constructor failed: docs"); reached through a view, or with no authorizer, it fails with the
// module's own reason, which names none, so every table failing with that reason is given.
std::vector<const UnreadableTable*> tables_behind(std::string_view message,
                                                  const std::vector<UnreadableTable>& unreadable);

// "the full-text table docs cannot be read: " and the reason; several tables are named as "one of
// the full-text tables a, b".
std::string unreadable_text(const std::vector<const UnreadableTable*>& tables);

// {table, rows, columns: [names]} of one entry of a description's `tables`; missing members read
// as null, and columns that are not a list as the empty list.
json::Value table_summary(const json::Value& entry);

// One member "<install>:<key>" per key, in order: the table summaries of that store, or
// {"omitted": "unavailable"} when it cannot be described.
json::Object store_summaries(std::string_view install_id, const std::filesystem::path& data_folder,
                             const std::vector<std::string>& keys);

}  // namespace kovra::studio_stores
