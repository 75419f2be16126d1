// The schema steps that move data rather than create objects: the rewrite of stored opening
// messages of child agents to the parent's own words, and the one-time fill of message
// attachments from the requests of older submissions.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kovra/agent_types/agents.hpp"
#include "kovra/agent_types/agents_view.hpp"
#include "store/core/schema_steps.hpp"

namespace kovra::runtime::store::migrations {
namespace {

// The opening words of a message a parent hands to a child, up to the child's name, as a LIKE
// prefix with backslash as its escape character.
std::string parent_words_pattern() {
  constexpr std::string_view kHead = "Message from the conversation that started this one (you are \"";
  std::string pattern;
  for (char c : kHead) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

// `column` starting with the parent's words, the pattern written in as an SQL string: a partial
// index's condition can hold no parameter. The pattern is the program's own text; its quotes are
// doubled all the same.
std::string opens_with_parent_words(std::string_view column) {
  std::string literal = "'";
  for (const char c : parent_words_pattern()) literal += c == '\'' ? std::string("''") : std::string(1, c);
  return std::string(column) + " LIKE " + literal + "' ESCAPE '\\'";
}

Result<std::vector<std::pair<std::string, std::string>>> collect(sqlite::Database& db, std::string_view sql) {
  KOVRA_TRY(auto stmt, db.prepare(sql));
  std::vector<std::pair<std::string, std::string>> rows;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return rows;
    rows.emplace_back(std::string(stmt.column_text(0)), std::string(stmt.column_text(1)));
  }
}

// Prepared on its first row: the updated tables have triggers, costly to compile for a step that
// almost always finds nothing to change.
Result<void> update_by_id(sqlite::Database& db, std::optional<sqlite::Statement>& stmt, std::string_view sql,
                          std::string_view value, std::string_view id) {
  if (!stmt) {
    KOVRA_TRY(auto prepared, db.prepare(sql));
    stmt.emplace(std::move(prepared));
  }
  stmt->reset();
  KOVRA_TRY_VOID(stmt->bind_text(1, value));
  KOVRA_TRY_VOID(stmt->bind_text(2, id));
  return stmt->run();
}

}  // namespace

// Rows whose rewrite gives the text they already hold are left untouched, so a second open writes
// nothing (and fires no outbox trigger). Every open runs this step, so the messages and titles it
// can change are found through partial indexes of those alone, made by the first open that runs
// it, whose conditions are the queries' own.
Result<void> agent_parent_words(sqlite::Database& db, std::uint32_t, const Hooks&) {
  static const std::string opening_message = "role='user' AND " + opens_with_parent_words("content");
  static const std::string opening_title = opens_with_parent_words("title");
  KOVRA_TRY_VOID(db.exec("CREATE INDEX IF NOT EXISTS messages_parent_words ON messages(conversation_id) WHERE " +
                         opening_message + ";\nCREATE INDEX IF NOT EXISTS conversations_parent_words ON "
                         "conversations(id) WHERE " + opening_title + ";"));
  KOVRA_TRY(auto messages, collect(db, "SELECT id, content FROM messages WHERE " + opening_message));
  std::optional<sqlite::Statement> set_content;
  for (const auto& [id, content] : messages) {
    const std::string words = agent_types::agents::parent_words(content);
    if (words != content) {
      KOVRA_TRY_VOID(update_by_id(db, set_content, "UPDATE messages SET content=?1 WHERE id=?2", words, id));
    }
  }
  KOVRA_TRY(auto titles,
            collect(db, "SELECT c.id, (SELECT m.content FROM messages m WHERE m.conversation_id=c.id AND "
                        "m.role='user' ORDER BY m.created_at, m.rowid LIMIT 1) FROM conversations c WHERE " +
                            opening_title +
                            " AND EXISTS(SELECT 1 FROM messages m WHERE m.conversation_id=c.id AND m.role='user')"));
  std::optional<sqlite::Statement> set_title;
  for (const auto& [id, first] : titles) {
    KOVRA_TRY_VOID(update_by_id(db, set_title, "UPDATE conversations SET title=?1 WHERE id=?2 AND title IS NOT ?1",
                                agent_types::agents_view::first_line(first, 70), id));
  }
  return ok();
}

// Requests that are not JSON, attachments lists that are not arrays and elements without text
// path and name are passed over: an old malformed row must not fail every upgrade.
Result<void> message_attachments(sqlite::Database& db, std::uint32_t previous, const Hooks&) {
  KOVRA_TRY_VOID(db.exec(ddl::kMessageAttachments));
  if (previous < 1 || previous > 20) return ok();
  return db.exec(R"sql(
WITH valid AS MATERIALIZED (
  SELECT sequence, conversation_id, message_id, request FROM conversation_submissions
  WHERE json_valid(request) AND json_type(request, '$.permissions.attachments')='array'
),
elements AS MATERIALIZED (
  SELECT v.sequence, v.conversation_id, v.message_id, CAST(a.key AS INTEGER) AS position,
         json_extract(v.request, a.fullkey || '.path') AS path,
         json_type(v.request, a.fullkey || '.path') AS path_type,
         json_extract(v.request, a.fullkey || '.name') AS name,
         json_type(v.request, a.fullkey || '.name') AS name_type,
         json_extract(v.request, a.fullkey || '.kind') AS kind
  FROM valid v, json_each(v.request, '$.permissions.attachments') a
  WHERE a.type='object'
)
INSERT OR IGNORE INTO message_attachments(message_id, conversation_id, position, path, name, kind, origin)
SELECT e.message_id, e.conversation_id, e.position, e.path, e.name, e.kind, 'local' FROM elements e
WHERE e.kind IN ('file','directory') AND e.path_type='text' AND e.name_type='text'
  AND EXISTS(SELECT 1 FROM messages m WHERE m.id=e.message_id)
  AND NOT EXISTS(SELECT 1 FROM elements p WHERE p.conversation_id=e.conversation_id AND p.sequence<e.sequence
                 AND p.path=e.path)
ORDER BY e.sequence, e.position
)sql");
}

}  // namespace kovra::runtime::store::migrations
