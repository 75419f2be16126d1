#pragma once
// The history search of one scope: brings the index up to date for a short while, runs the
// full-text statements (and, for short or wordless queries, a plain scan of recent documents)
// under a time budget that SQLite itself enforces, freezes the ranked hits in the query cache and
// answers with a page read back from that cache. A call with a cursor only pages through hits
// frozen earlier.

#include <chrono>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::query {

inline constexpr std::string_view kSearchTimeout = "history_search_timeout";
inline constexpr std::string_view kExpiredCursor = "history_invalid_or_expired_cursor";
inline constexpr std::string_view kStaleCursor = "history_stale_cursor";

inline constexpr int kCatchUpPasses = 8;
inline constexpr int kProgressInstructions = 1000;
inline constexpr std::int64_t kCandidateStatementRows = 2501;
inline constexpr std::int64_t kCacheSeconds = 86400;
inline constexpr std::int64_t kCachedQueriesKept = 31;

// How long a search may spend bringing the index forward, and how long the search proper may run.
struct SearchTimes {
  std::chrono::milliseconds catch_up{2000};
  std::chrono::milliseconds budget{3000};
};

// `db` is held by the caller for the whole call and has no transaction open.
Result<json::Value> search(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                           const json::Value& arguments, const async::CancellationToken& token,
                           const SearchTimes& times = {});

}  // namespace kovra::agent_history::query
