// One history search: a new search frozen in the cache and answered with its first page, or the
// page a cursor opens. The search body runs under the time budget; its outcome is judged after
// it ends, so a body that was cut short by the deadline says so rather than passing on SQLite's
// interruption.

#include "kovra/agent_history/history_search.hpp"

#include "kovra/agent_history/documents.hpp"
#include "kovra/agent_history/lifecycle.hpp"
#include "kovra/agent_history/search_hits.hpp"
#include "kovra/agent_history/search_ranking.hpp"
#include "kovra/agent_history/search_request.hpp"
#include "search_budget.hpp"
#include "search_cache.hpp"
#include "search_statements.hpp"

namespace kovra::agent_history::query {
namespace {

using detail::bound;
using engine::Candidate;

// CROSS JOIN makes SQLite walk the full-text matches first and look up each document by rowid. The
// sequence limits are exclusive at both request ends but inclusive at ?5, the indexed point, and
// entries still queued in history_pending are left out. bm25 is lower for better matches, so
// ascending order puts the best first; newer sequence and then id break ties, which keeps the
// order stable.
constexpr std::string_view kRankedSql =
    "SELECT d.id,d.sequence,d.pointer,d.start,d.text,d.source_hash,d.output_ref,bm25({table}) FROM {table} CROSS "
    "JOIN history_documents d ON d.id={table}.rowid WHERE {table} MATCH ?1 AND d.scope=?2 AND d.sequence>?3 AND "
    "d.sequence<?4 AND d.sequence<=?5 AND NOT EXISTS(SELECT 1 FROM history_pending p WHERE p.scope=d.scope AND "
    "p.sequence=d.sequence) ORDER BY bm25({table}),d.sequence DESC,d.id LIMIT ?6";
// Returns the same eight columns in the same order as the ranked statement, with 0.0 in the
// score's place, so candidates() can read either. With no MATCH text to bind, every parameter
// number is one lower.
constexpr std::string_view kScanSql =
    "SELECT id,sequence,pointer,start,text,source_hash,output_ref,0.0 FROM history_documents d WHERE scope=?1 AND "
    "sequence>?2 AND sequence<?3 AND sequence<=?4 AND NOT EXISTS(SELECT 1 FROM history_pending p WHERE "
    "p.scope=d.scope AND p.sequence=d.sequence) ORDER BY sequence DESC,id LIMIT ?5";

std::string ranked_sql(std::string_view table) {
  std::string sql(kRankedSql);
  // A table name cannot be a bound parameter, so it is written into the text. The search resumes
  // where the name was inserted, which ends only because no table name passed here contains the
  // placeholder; 7 is the placeholder's length.
  for (auto at = sql.find("{table}"); at != std::string::npos; at = sql.find("{table}", at)) {
    sql.replace(at, 7, table);
  }
  return sql;
}

// An FTS5 string: the text in double quotes, its own double quotes doubled.
std::string fts_phrase(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    out.push_back(c);
    // For example a"b becomes "a""b". Inside the quotes, words such as OR and signs such as * are
    // plain text to FTS5, not operators.
    if (c == '"') out.push_back('"');
  }
  out.push_back('"');
  return out;
}

// The texts ab and cd give "ab" OR "cd". An empty list gives an empty expression, so collect()
// checks for that before calling.
std::string any_of(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) {
    if (!out.empty()) out += " OR ";
    out += fts_phrase(text);
  }
  return out;
}

Result<std::vector<Candidate>> candidates(sqlite::Statement& stmt) {
  std::vector<Candidate> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    Candidate c;
    c.id = stmt.column_int64(0);
    c.sequence = stmt.column_int64(1);
    c.pointer = stmt.column_text(2);
    // A negative start is raised to 0 first, since casting -1 to unsigned would give a huge
    // offset.
    c.start = static_cast<std::uint64_t>(std::max<std::int64_t>(stmt.column_int64(3), 0));
    c.text = stmt.column_text(4);
    c.source_hash = stmt.column_text(5);
    // A null reference leaves output_ref unset, which stays distinct from an empty one.
    if (!stmt.column_is_null(6)) c.output_ref = std::string(stmt.column_text(6));
    c.score = stmt.column_double(7);
    rows.push_back(std::move(c));
  }
}

struct SearchScope {
  sqlite::Database& db;
  std::string_view scope;
  const engine::Request& request;
  std::int64_t through = 0;
};

Result<void> collect(const SearchScope& s, engine::Collector& collector, std::string_view query,
                     const async::CancellationToken& token) {
  const auto variants = engine::variants(s.request, query);
  std::vector<std::pair<std::string_view, std::string>> jobs;
  if (!variants.terms.empty()) {
    // Terms mode matches documents holding at least one term; every other mode needs the whole
    // query as one phrase.
    jobs.emplace_back("history_terms",
                      s.request.mode == engine::kModeTerms ? any_of(variants.terms) : fts_phrase(query));
  }
  if (!variants.trigrams.empty()) jobs.emplace_back("history_trigrams", any_of(variants.trigrams));
  for (const auto& [table, expression] : jobs) {
    KOVRA_TRY(auto stmt, bound(s.db, ranked_sql(table),
                               std::string_view(expression), s.scope, s.request.after_sequence,
                               s.request.before_sequence, s.through, kCandidateStatementRows));
    KOVRA_TRY(auto rows, candidates(stmt));
    // Each table's rows are handed over as a separate ranked list, with the token passed along so
    // the collector can see a cancellation.
    KOVRA_TRY_VOID(collector.ranked(query, std::move(rows), token));
  }
  if (!variants.scan) return {};
  KOVRA_TRY(auto stmt, bound(s.db, kScanSql,
                             s.scope, s.request.after_sequence, s.request.before_sequence, s.through,
                             kCandidateStatementRows));
  KOVRA_TRY(auto rows, candidates(stmt));
  collector.scanned(query, std::move(rows));
  return {};
}

// A missing, non-integer or too large value counts as 0, which then keeps every document with a
// positive sequence out of the search.
std::int64_t indexed_through(const json::Object& status) {
  const auto* value = status.if_contains("indexed_through_sequence");
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64() && value->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value->as_uint64());
  }
  return 0;
}

// Everything of a new search that runs under the budget, through the first page.
Result<json::Object> search_body(SearchScope s, json::Object status, const async::CancellationToken& token) {
  KOVRA_TRY_VOID(detail::exec(s.db, "INSERT OR IGNORE INTO history_state(scope) VALUES(?1)", s.scope));
  // Must be read before status is moved into finish() below.
  s.through = indexed_through(status);
  // The COALESCE around the subquery yields a row even when the scope has no state row, with epoch
  // 0.
  KOVRA_TRY(auto epoch_stmt,
            bound(s.db, "SELECT COALESCE((SELECT epoch FROM history_state WHERE scope=?1),0)", s.scope));
  KOVRA_TRY(const bool has_epoch, epoch_stmt.step());
  const std::int64_t epoch = has_epoch ? epoch_stmt.column_int64(0) : 0;
  engine::Collector collector(s.request);
  for (const auto& query : s.request.queries) KOVRA_TRY_VOID(collect(s, collector, query, token));
  auto [hits, coverage] = std::move(collector).finish(std::move(status));
  const std::string id = engine::frozen_id(s.scope, s.request, epoch, hits, s.through, coverage);
  // The hits are stored under their id first; the first page is then opened at offset 0 through
  // the same call that serves a caller's cursor.
  KOVRA_TRY_VOID(detail::freeze(s.db, s.scope, s.request, {id, epoch, &coverage, &hits}));
  return detail::continuation(s.db, s.scope, s.request, engine::Cursor{id, 0});
}

Result<json::Object> new_search(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                                const engine::Request& request, const async::CancellationToken& token,
                                const SearchTimes& times) {
  // Catching up has its own time limit and ends before the search budget starts, so slow indexing
  // does not use up the search's time.
  KOVRA_TRY(auto status, detail::catch_up(db, layout, scope, token, times.catch_up));
  bool expired = false;
  // The lambda limits the budget's life to the search body. Expiry is read after the body has
  // ended but while the budget still exists.
  Result<json::Object> body = [&] {
    detail::SearchBudget budget(db, token, times.budget);
    auto searched = search_body(SearchScope{db, scope, request}, std::move(status), token);
    expired = budget.expired();
    return searched;
  }();
  // Cancellation wins even over a finished body. The timeout replaces only a failure, so a body
  // that completed just as the deadline passed still returns its page.
  if (token.is_cancelled()) return Error::coded(engine::kCancelled);
  if (!body && expired) return Error::coded(kSearchTimeout);
  return body;
}

}  // namespace

Result<json::Value> search(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                           const json::Value& arguments, const async::CancellationToken& token,
                           const SearchTimes& times) {
  KOVRA_TRY(const auto request, engine::Request::parse(arguments));
  if (token.is_cancelled()) return Error::coded(engine::kCancelled);
  const auto* cursor = arguments.as_object().if_contains("cursor");
  auto reply = [&]() -> Result<json::Object> {
    // A cursor page skips the catch-up, the budget and the freezing; only a call without a string
    // cursor starts a new search.
    if (cursor == nullptr || !cursor->is_string()) return new_search(db, layout, scope, request, token, times);
    KOVRA_TRY(const auto decoded, engine::decode_cursor(cursor->get_string()));
    return detail::continuation(db, scope, request, decoded);
  }();
  if (!reply) return std::move(reply).error();
  json::Value out(std::move(*reply));
  // Both kinds of reply are annotated, and a failure here fails the whole call.
  KOVRA_TRY_VOID(lifecycle::annotate(db, layout, scope, out));
  return out;
}

}  // namespace kovra::agent_history::query
