#pragma once
// The names a Studio's store keeps for the runtime's own records (kovra_studio_*). Neither a
// core's SQL nor a package's migrations may give the file's structure a new or changed object of
// such a name, or an index or trigger on one of those tables: a unique index on the migration
// records would stop every later update, a dropped index or trigger of ours would change what the
// runtime's own statements do. Both store authorizers ask this one rule.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/result.hpp"

struct sqlite3;

namespace kovra::studio_contract {

inline constexpr std::string_view kReservedNamePrefix = "kovra_studio_";

// Whether `name` is ours, as SQLite compares names: without letter case.
bool is_reserved_name(std::string_view name);

// Whether an authorizer request (SQLite's action code and its first two texts) creates, drops or
// alters a table, view, virtual table, index or trigger that is ours by its own name or by the
// table it belongs to.
bool changes_reserved_schema(int action, const char* first, const char* second);

// The objects of the main and temporary schemas of `db` that are ours by their own name or by
// their table's, each as one text (schema, type, name, table), sorted. ALTER TABLE ... RENAME TO
// gives its new name to no authorizer, so what a Studio's SQL renames is judged by comparing this
// list before and after: it may lose entries (an index of its own dropped), never gain one.
Result<std::vector<std::string>> reserved_schema(sqlite3* db);

// What a statement refused that way fails with: SQLite's own wording of an authorizer's refusal.
inline constexpr std::string_view kReservedRefusal = "not authorized";

// Whether `after` holds an entry `before` lacks (both as reserved_schema answers them).
bool gained_reserved_entry(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace kovra::studio_contract
