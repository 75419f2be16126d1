#pragma once
// One read-only SELECT of the agent on a Studio's store. Three barriers keep it from writing, each
// enough alone: the connection is read-only (opened so, `query_only` on, no database can be
// attached), an authorizer lets through nothing but reading, and SQLite itself must judge the
// statement read-only. The runtime's reserved tables and SQLite's own stay unreadable. A deadline on
// the monotonic clock, a row cap, a size budget and a bound on any one value keep the work and the
// answer small. Every call opens and closes its own connection; all calls block, so callers run
// them on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::studio_stores {

inline constexpr std::string_view kStoreEmpty = "studio_store_empty";
inline constexpr std::string_view kQueryInternalTable = "studio_query_internal_table";
inline constexpr std::string_view kQueryNotReadOnly = "studio_query_not_read_only";
inline constexpr std::string_view kQueryInvalid = "studio_query_invalid";
inline constexpr std::string_view kQueryTimeout = "studio_query_timeout";

inline constexpr std::string_view kSchemaTool = "studio_data_schema";
inline constexpr std::string_view kQueryTool = "studio_data_query";

inline constexpr std::uint64_t kQueryRowCap = 200;
inline constexpr std::size_t kQuerySizeBudget = 65536;
inline constexpr std::size_t kQueryTextScalars = 2000;
inline constexpr std::chrono::milliseconds kQueryDeadline{3000};
inline constexpr int kQueryBusyMs = 2000;
// The largest text or blob one step of a query may make, below the limit of other third-party SQL:
// an answer never needs more.
inline constexpr int kQueryValueBytes = 67108864;
inline constexpr int kProgressInstructions = 1000;
// The most the compact JSON text of one answer may take, the column names as much as the values:
// the size budget stops the rows only once it is passed, so one wide row could pass it many times
// over. A row that would take the answer past this is left out (the answer is truncated), and
// column names that alone take it past this refuse the query with the reason. What reads an
// answer reads no more than this and the line around it.
inline constexpr std::size_t kQueryAnswerBytes = std::size_t{1} << 20;

// The store as a query connection: read-only, `query_only`, busy time-out 2000 ms, no attached
// databases, values bounded by kQueryValueBytes. A missing store is `studio_store_empty`; a link or
// anything else that is not a regular file fails like an unreadable store.
Result<sqlite::Database> open_for_query(const std::filesystem::path& store);

// {columns, rows, truncated}: at most `limit` rows (0 counts as 1, capped at 200), values of about
// 64 KiB, and at most kQueryAnswerBytes of JSON text in all.
// Failures carry their code as the text, or "studio_query_invalid: <SQLite's text>".
Result<json::Object> query(const std::filesystem::path& store, std::string_view sql, std::uint64_t limit);

// The blocking body of one agent data-tool call: the description for `studio_data_schema`, the
// query for anything else.
Result<json::Value> run_data_tool(std::string_view tool, const std::filesystem::path& store, std::string_view sql,
                                  std::uint64_t limit);

}  // namespace kovra::studio_stores
