// A conversation's generated title.

#include "kovra/runtime/store/conversation_titles.hpp"

#include "kovra/runtime/store/statements.hpp"

namespace kovra::runtime::store {

// Asked after every run: the count stops at two user messages, and the first is looked for only
// when there are fewer, so a long conversation is not read through to learn it has more than one.
Result<std::optional<TitleSource>> title_source(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "WITH counted AS (SELECT c.title, (SELECT COUNT(*) FROM (SELECT 1 FROM messages m WHERE "
                          "m.conversation_id=c.id AND m.role='user' LIMIT 2)) AS users FROM conversations c WHERE "
                          "c.id=?1 AND NOT EXISTS(SELECT 1 FROM agent_links l WHERE l.child_session=c.id)) "
                          "SELECT title, CASE WHEN users<2 THEN (SELECT content FROM messages m WHERE "
                          "m.conversation_id=?1 AND m.role='user' ORDER BY m.created_at, m.rowid LIMIT 1) END, "
                          "users FROM counted",
                          conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<TitleSource>();
  return std::optional<TitleSource>(
      TitleSource{std::string(stmt.column_text(0)), detail::optional_text(stmt, 1), stmt.column_int64(2)});
}

Result<bool> replace_placeholder_title(sqlite::Database& db, std::string_view conversation_id, std::string_view title,
                                       std::string_view placeholder) {
  KOVRA_TRY_VOID(detail::exec(
      db,
      "UPDATE conversations SET title=?2 WHERE id=?1 AND title=?3 AND (SELECT COUNT(*) FROM messages m WHERE "
      "m.conversation_id=?1 AND m.role='user')=1",
      conversation_id, title, placeholder));
  return db.changes() == 1;
}

}  // namespace kovra::runtime::store
