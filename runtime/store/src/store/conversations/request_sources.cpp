// Reads of the person's requests in the transcript.

#include "kovra/runtime/store/request_sources.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {
namespace {

// Both queries below select sequence, run_id and payload in that order, which the column numbers
// here rely on. The text is copied into strings before the next step, because SQLite's column text
// is only good until the statement moves on. A failing step returns its error and drops the rows
// gathered so far.
Result<std::vector<StoredEntry>> request_entries(sqlite::Statement& stmt) {
  std::vector<StoredEntry> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    rows.push_back({stmt.column_int64(0), std::string(stmt.column_text(1)), std::string(stmt.column_text(2))});
  }
}

}  // namespace

// The person's messages are walked through their partial indexes, the small ones' holding their
// payloads, so the model's and the runtime's rows between them, the large ones, go unread.
Result<std::vector<StoredEntry>> request_entries_before(sqlite::Database& db, std::string_view conversation_id,
                                                        std::int64_t before, std::int64_t limit) {
  static const std::string sql = [] {
    const auto rows = [](std::string_view index) {
      return "SELECT t.sequence,t.run_id,t.payload FROM transcript t INDEXED BY " + std::string(index) +
             " WHERE t.conversation_id=?1 AND t.sequence<?2 AND ";
    };
    // A row that meets the request condition also has to belong to no run, be the first row of its
    // run, or be named by an input entry of the same conversation. For a run with rows 10, 11 and
    // 12 where an input entry names 12, rows 10 and 12 can pass and 11 can't.
    const std::string requests =
        " AND " + std::string(kRequestCondition) +
        " AND (t.run_id='' OR t.sequence=(SELECT MIN(sequence) FROM transcript WHERE run_id=t.run_id) OR "
        "EXISTS(SELECT 1 FROM input_entries i WHERE i.sequence=t.sequence AND i.conversation_id=t.conversation_id))";
    // The row limit applies first, then the byte limit, on a running total from the newest row
    // back. Payloads of 100000, 20000 and 30000 bytes, newest first, total 100000, 120000 and
    // 150000, so the first two are returned. The n=1 test keeps the newest row even when it alone
    // is over 131072 bytes. The cast to BLOB makes length count bytes, not characters.
    return "WITH raw AS MATERIALIZED (" + rows(kRequestRowsIndex) + std::string(kSmallPayload) + requests +
           " UNION ALL " + rows(kRequestLargeIndex) + std::string(kLargePayload) + requests +
           " ORDER BY sequence DESC LIMIT ?3), "
           "bounded AS (SELECT *,SUM(length(CAST(payload AS BLOB))) OVER (ORDER BY sequence DESC) AS bytes,"
           "ROW_NUMBER() OVER (ORDER BY sequence DESC) AS n FROM raw) SELECT sequence,run_id,payload FROM "
           "bounded WHERE bytes<=131072 OR n=1 ORDER BY sequence DESC";
  }();
  KOVRA_TRY(auto stmt, detail::bound(db, sql, conversation_id, before, limit));
  return request_entries(stmt);
}

// Rows come back oldest first, the reverse of request_entries_before. UNION drops the duplicate
// when the run's first row is also one of its input entries, and a run without rows gives a NULL
// minimum, which matches nothing.
Result<std::vector<StoredEntry>> run_request_entries(sqlite::Database& db, std::string_view conversation_id,
                                                     std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT t.sequence,t.run_id,t.payload FROM transcript t WHERE "
                                     "t.conversation_id=?1 AND t.sequence IN (SELECT MIN(sequence) FROM "
                                     "transcript WHERE run_id=?2 UNION SELECT sequence FROM "
                                     "input_entries WHERE consumer_run_id=?2 AND conversation_id=?1) "
                                     "ORDER BY t.sequence",
                                     conversation_id, run_id));
  return request_entries(stmt);
}

}  // namespace kovra::runtime::store
