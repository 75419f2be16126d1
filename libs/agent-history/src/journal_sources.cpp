// Reads of journal entries and stored outputs by scope; a missing row is no error.

#include "kovra/agent_history/journal_sources.hpp"

#include <string>

namespace kovra::agent_history::index {

// Looks up one journal entry or one stored output by its scope and key, with the table and column
// names taken from the layout. Those names are joined into the statement because SQLite cannot
// bind identifiers, while the scope and key are bound as values.
Result<std::optional<JournalEntry>> journal_entry(IndexLayout layout, sqlite::Database& db, std::string_view scope,
                                                  std::int64_t sequence) {
  const auto& n = names(layout);
  const std::string sql = "SELECT run_id,payload FROM " + std::string(n.entries) + " WHERE " + std::string(n.scope) +
                          "=?1 AND sequence=?2";
  KOVRA_TRY(auto read, db.prepare_pooled(sql));
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  KOVRA_TRY_VOID(read.bind_int64(2, sequence));
  KOVRA_TRY(const bool row, read.step());
  if (!row) return std::optional<JournalEntry>();
  // The texts are copied since SQLite's column memory lasts only until the statement moves on or
  // is reset.
  return std::optional<JournalEntry>(JournalEntry{std::string(read.column_text(0)), std::string(read.column_text(1))});
}

Result<std::optional<std::string>> stored_output(IndexLayout layout, sqlite::Database& db, std::string_view scope,
                                                 std::string_view output_ref) {
  const auto& n = names(layout);
  // The cast makes a value stored as a blob come back as text.
  const std::string sql = "SELECT CAST(" + std::string(n.output_text) + " AS TEXT) FROM " + std::string(n.outputs) +
                          " WHERE " + std::string(n.scope) + "=?1 AND id=?2";
  KOVRA_TRY(auto read, db.prepare_pooled(sql));
  KOVRA_TRY_VOID(read.bind_text(1, scope));
  KOVRA_TRY_VOID(read.bind_text(2, output_ref));
  KOVRA_TRY(const bool row, read.step());
  // An absent output gives no value, whereas an empty one gives an empty string.
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(read.column_text(0)));
}

}  // namespace kovra::agent_history::index
