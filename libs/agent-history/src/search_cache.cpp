// Writing and reading the query cache.

#include "search_cache.hpp"

#include <algorithm>

#include "kovra/agent_core/history_pages.hpp"
#include "kovra/agent_history/history_search.hpp"
#include "search_statements.hpp"

namespace kovra::agent_history::query::detail {

using agent_core::history_tools::fresh_source_refusal;

namespace {

// Picks the hits of queries in this scope that are older than 86400 seconds or fall outside the
// newest 31. LIMIT -1 OFFSET 31 means "skip 31 and take the rest", and rowid settles the order of
// queries created in the same second. With 40 fresh queries, 9 lose their hits.
constexpr std::string_view kPruneHits =
    "DELETE FROM history_hits WHERE query_id IN (SELECT id FROM history_queries WHERE scope=?1 AND "
    "(created_at<unixepoch()-86400 OR id IN (SELECT id FROM history_queries WHERE scope=?1 ORDER BY created_at "
    "DESC,rowid DESC LIMIT -1 OFFSET 31)))";
// The condition has to stay the same as in kPruneHits, or one table would keep rows whose partner
// in the other is gone.
constexpr std::string_view kPruneQueries =
    "DELETE FROM history_queries WHERE scope=?1 AND (created_at<unixepoch()-86400 OR id IN (SELECT id FROM "
    "history_queries WHERE scope=?1 ORDER BY created_at DESC,rowid DESC LIMIT -1 OFFSET 31))";

Result<void> store(sqlite::Database& db, std::string_view scope, const engine::Request& request,
                   const FrozenSearch& search) {
  // Hits go first because their statement finds them through the query rows that the next one
  // deletes. Pruning before the insert leaves at most 31 queries, so the scope holds at most 32
  // afterwards.
  KOVRA_TRY_VOID(exec(db, kPruneHits, scope));
  KOVRA_TRY_VOID(exec(db, kPruneQueries, scope));
  const std::string fingerprint = request.fingerprint();
  const std::string coverage = json::to_string(*search.coverage);
  KOVRA_TRY_VOID(exec(db, "INSERT OR IGNORE INTO history_queries VALUES(?1,?2,?3,?4,?5,unixepoch())",
                      std::string_view(search.id), scope, std::string_view(fingerprint), search.epoch,
                      std::string_view(coverage)));
  // The count belongs to the INSERT just above, so no other statement may run in between. Zero
  // means the row was ignored, and its hits are then not written a second time.
  if (db.changes() == 0) return {};
  std::int64_t ordinal = 0;
  // Ordinals run from 0 without gaps, which lets continuation use a cursor's offset directly as
  // the first ordinal to read.
  for (const auto& hit : *search.hits) {
    const std::string data = json::to_string(engine::render(hit, request));
    KOVRA_TRY_VOID(exec(db, "INSERT INTO history_hits VALUES(?1,?2,?3)",
                        std::string_view(search.id), ordinal++, std::string_view(data)));
  }
  return {};
}

// A plain cast would turn a huge offset into a negative number, and `ordinal>=?2` would then match
// from the first hit.
std::int64_t clamped(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(value, INT64_MAX));
}

}  // namespace

Result<void> freeze(sqlite::Database& db, std::string_view scope, const engine::Request& request,
                    const FrozenSearch& search) {
  KOVRA_TRY(auto tx, sqlite::Transaction::begin(db, sqlite::Begin::deferred));
  // The rollback's own result is dropped so that the caller gets the error that stopped the store.
  if (auto stored = store(db, scope, request, search); !stored) {
    (void)tx.rollback();
    return stored;
  }
  return tx.commit();
}

Result<json::Object> continuation(sqlite::Database& db, std::string_view scope, const engine::Request& request,
                                  const engine::Cursor& cursor) {
  // The age is tested here as well, since pruning happens only when a query is stored for the
  // scope.
  KOVRA_TRY(auto query, bound(db,
                              "SELECT fingerprint,epoch,coverage FROM history_queries WHERE id=?1 AND scope=?2 AND "
                              "created_at>=unixepoch()-86400",
                              std::string_view(cursor.id), scope));
  KOVRA_TRY(const bool cached, query.step());
  if (!cached) return fresh_source_refusal(kExpiredCursor);
  // The fingerprint covers the limit too, so a cursor from a request with limit 10 is refused when
  // the limit is 20.
  if (query.column_text(0) != request.fingerprint()) return fresh_source_refusal(engine::kInvalidCursor);
  const std::int64_t frozen_epoch = query.column_int64(1);
  const std::string coverage(query.column_text(2));

  KOVRA_TRY(auto state, bound(db, "SELECT epoch FROM history_state WHERE scope=?1", scope));
  KOVRA_TRY(const bool has_state, state.step());
  if (!has_state) return Error::coded("not_found", "Query returned no rows");
  if (state.column_int64(0) != frozen_epoch) return fresh_source_refusal(kStaleCursor);

  // One row beyond the limit is read so that page can tell whether more follow: with limit 10 and
  // 11 rows it returns up to 10 entries and a next_cursor. Capping the limit at INT64_MAX - 1
  // keeps the added one from overflowing.
  KOVRA_TRY(auto hits,
            bound(db, "SELECT data FROM history_hits WHERE query_id=?1 AND ordinal>=?2 ORDER BY ordinal LIMIT ?3",
                  std::string_view(cursor.id), clamped(cursor.offset),
                  clamped(std::min<std::uint64_t>(request.limit, INT64_MAX - 1)) + 1));
  KOVRA_TRY(const auto texts, hits.texts());
  return engine::page(texts, request, cursor, coverage);
}

}  // namespace kovra::agent_history::query::detail
