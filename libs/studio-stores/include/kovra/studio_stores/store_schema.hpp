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

namespace kovra::studio_stores {

// A name the agent never sees nor reads: the runtime's reserved tables and SQLite's own.
bool is_internal_name(std::string_view name);

// {tables: [{name, kind, columns: [{name, type, not_null, primary_key}], rows}], schema_version}.
// A missing store fails with `studio_store_empty`.
Result<json::Object> describe_schema(const std::filesystem::path& store);

// {table, rows, columns: [names]} of one entry of a description's `tables`; missing members read
// as null, and columns that are not a list as the empty list.
json::Value table_summary(const json::Value& entry);

// One member "<install>:<key>" per key, in order: the table summaries of that store, or
// {"omitted": "unavailable"} when it cannot be described.
json::Object store_summaries(std::string_view install_id, const std::filesystem::path& data_folder,
                             const std::vector<std::string>& keys);

}  // namespace kovra::studio_stores
