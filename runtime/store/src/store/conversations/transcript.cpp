// Appends to the conversation transcript.

#include "kovra/runtime/store/transcript.hpp"

#include <boost/json.hpp>

#include "kovra/agent_core/evidence.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

// substr(text,1,n)='prefix': the prefixes are ASCII, so characters and bytes count alike.
std::string opens_with(std::string_view text, std::string_view prefix) {
  std::string quoted;
  // Single quotes are doubled so that the prefix stays inside its SQL literal, while the length is
  // taken from the unescaped prefix: it's gives substr(text,1,4)='it''s'.
  for (const char c : prefix) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return "substr(" + std::string(text) + ",1," + std::to_string(prefix.size()) + ")='" + quoted + "'";
}

}  // namespace

// The two prefix tests stand in their own parentheses, so a caller can join the condition to
// others with AND. Its column names carry no table alias, so kind and payload must resolve to the
// transcript row in the query that uses it.
const std::string& run_evidence_condition() {
  static const std::string condition = [] {
    const std::string text = "json_extract(payload,'$.parts[0].text')";
    return "kind='message' AND json_extract(payload,'$.role')='runtime_state' AND "
           "json_extract(payload,'$.parts[0].kind')='text' AND (" +
           opens_with(text, agent_core::evidence::kFullPrefix) + " OR " +
           opens_with(text, agent_core::evidence::kChangePrefix) + ")";
  }();
  return condition;
}

// SQLite assigns the sequence, and the result is the connection's last insert rowid. An input
// entry for this row should be inserted before any other insert on the connection: the pre-update
// hook in connection_state.cpp compares the two numbers and otherwise advances the conversation's
// revision.
Result<std::int64_t> append_transcript(sqlite::Database& db, std::string_view conversation_id,
                                       std::string_view run_id, std::string_view kind, const json::Value& payload) {
  KOVRA_TRY(auto stmt, db.prepare_pooled("INSERT INTO transcript(conversation_id, run_id, kind, payload, created_at) "
                                  "VALUES(?1, ?2, ?3, ?4, ?5)"));
  KOVRA_TRY_VOID(stmt.bind_text(1, conversation_id));
  KOVRA_TRY_VOID(stmt.bind_text(2, run_id));
  KOVRA_TRY_VOID(stmt.bind_text(3, kind));
  KOVRA_TRY_VOID(stmt.bind_text(4, json::to_string(payload)));
  KOVRA_TRY_VOID(stmt.bind_text(5, now_rfc3339()));
  KOVRA_TRY_VOID(stmt.run());
  return db.last_insert_rowid();
}

json::Value user_message_payload(std::string_view text, std::string_view note) {
  json::Array parts;
  const auto text_part = [](std::string_view t) {
    json::Object p;
    p["kind"] = "text";
    p["text"] = t;
    return p;
  };
  // The person's text is part 0 even when it is empty, and a note can only be part 1, so a reader
  // of the first part never gets the note in its place.
  parts.emplace_back(text_part(text));
  if (!note.empty()) parts.emplace_back(text_part(note));
  json::Object message;
  message["role"] = "user";
  message["parts"] = std::move(parts);
  return message;
}

}  // namespace kovra::runtime::store
