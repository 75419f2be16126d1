// Whole tool outputs kept for a conversation.

#include "kovra/runtime/store/tool_outputs.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

// Stores tool output payloads under an id and reads them back within a conversation. The inserts
// name no columns, so the value order must match the table's four columns.
Result<void> add_tool_output(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                             std::string_view run_id, std::string_view payload) {
  return detail::exec(db, "INSERT INTO tool_outputs VALUES(?1,?2,?3,?4)", id, conversation_id, run_id, payload);
}

// A row whose key already exists is left as it is and the call still succeeds, so the first
// payload wins over later ones.
Result<void> add_tool_output_once(sqlite::Database& db, std::string_view id, std::string_view conversation_id,
                                  std::string_view run_id, std::string_view payload) {
  return detail::exec(db, "INSERT OR IGNORE INTO tool_outputs VALUES(?1,?2,?3,?4)", id, conversation_id, run_id,
                      payload);
}

// An empty optional means no such output in this conversation, which differs from a stored output
// that is an empty string.
Result<std::optional<std::string>> tool_output_payload(sqlite::Database& db, std::string_view conversation_id,
                                                       std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT payload FROM tool_outputs WHERE conversation_id=?1 AND id=?2",
                                     conversation_id, id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

}  // namespace kovra::runtime::store
