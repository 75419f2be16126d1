// Reads of single transcript entries, and the one rewrite of a run's own prompt.

#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store {

Result<bool> transcript_has_sequence(sqlite::Database& db, std::string_view conversation_id, std::int64_t sequence) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM transcript WHERE conversation_id=?1 AND sequence=?2)",
                     conversation_id, sequence);
}

// The comparison is strict: with rows 3 and 7, asking after 6 gives true and after 7 gives false.
// Rows of every kind count, including the evidence notes that history_page leaves out.
Result<bool> transcript_has_after(sqlite::Database& db, std::string_view conversation_id, std::int64_t sequence) {
  return detail::ask(db, "SELECT EXISTS(SELECT 1 FROM transcript WHERE conversation_id=?1 AND sequence>?2)",
                     conversation_id, sequence);
}

// Rows of other kinds that come before the first message are skipped, so this can be a later row
// than the minimum sequence that run_request_entries uses. The query does not select run_id; the
// entry gets it from the argument.
Result<std::optional<StoredEntry>> first_run_message(sqlite::Database& db, std::string_view run_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT sequence, payload FROM transcript WHERE run_id=?1 AND kind='message' "
                                     "ORDER BY sequence LIMIT 1",
                                     run_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<StoredEntry>();
  return std::optional<StoredEntry>(
      StoredEntry{stmt.column_int64(0), std::string(run_id), std::string(stmt.column_text(1))});
}

// The sequence and the run must both match, so a sequence that belongs to another run changes
// nothing. Unlike an append, this update counts as a transcript change in the pre-update hook and
// advances the conversation's revision.
Result<void> replace_run_entry(sqlite::Database& db, std::string_view run_id, std::int64_t sequence,
                               std::string_view payload) {
  return detail::exec(db, "UPDATE transcript SET payload=?3 WHERE run_id=?1 AND sequence=?2", run_id, sequence,
                      payload);
}

}  // namespace kovra::runtime::store
