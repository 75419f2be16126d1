// The conversation's summary rows and the history's high-water marks.

#include "kovra/runtime/store/summaries.hpp"

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {

// Newest means last inserted, not furthest boundary: if a summary with boundary 40 is added after
// one with boundary 60, the one with 40 is returned. A conversation without summaries gives an
// empty optional, not an error.
Result<std::optional<SummaryRow>> newest_summary(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT boundary,payload FROM summaries WHERE conversation_id=?1 "
                                     "ORDER BY rowid DESC LIMIT 1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<SummaryRow>();
  return std::optional<SummaryRow>(SummaryRow{stmt.column_int64(0), std::string(stmt.column_text(1))});
}

// Orders exactly as newest_summary does, so both name the same row while the table is unchanged.
// This one leaves the payload unread, and the two orderings have to change together.
Result<std::optional<SummaryKey>> newest_summary_key(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT rowid,id FROM summaries WHERE conversation_id=?1 "
                                     "ORDER BY rowid DESC LIMIT 1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<SummaryKey>();
  return std::optional<SummaryKey>(SummaryKey{stmt.column_int64(0), std::string(stmt.column_text(1))});
}

// The INSERT names no columns, so the five values must follow the table's own column order, and
// adding a column to the table breaks it. Earlier summaries stay in place; the new row takes over
// by its higher rowid.
Result<void> append_summary(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                            std::int64_t boundary, std::string_view payload) {
  const std::string now = now_rfc3339();
  return detail::exec(db, "INSERT INTO summaries VALUES(?1,?2,?3,?4,?5)", id, conversation_id, boundary, payload,
                      std::string_view(now));
}

Result<HistoryMarks> history_marks(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT (SELECT COALESCE(MAX(sequence),0) FROM transcript WHERE "
                                     "conversation_id=?1), (SELECT MAX(rowid) FROM summaries WHERE "
                                     "conversation_id=?1)",
                                     conversation_id));
  // A SELECT of two scalar subqueries without a FROM gives exactly one row, even for an unknown
  // conversation, so whether a row came is not checked.
  KOVRA_TRY_VOID(stmt.step());
  HistoryMarks marks;
  marks.latest_sequence = stmt.column_int64(0);
  // An empty transcript reads as sequence 0, but a missing summary stays NULL and leaves
  // latest_summary at its default. When set, it is the rowid that newest_summary_key returns.
  if (!stmt.column_is_null(1)) marks.latest_summary = stmt.column_int64(1);
  return marks;
}

}  // namespace kovra::runtime::store
