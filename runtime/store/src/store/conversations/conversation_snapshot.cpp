// The conversation snapshot that every outbox event but a deletion carries. It is read fresh at
// sending time, so its reads are bounded: the newest runs and activities, the last reports with
// their texts cut, and one message.

#include "kovra/runtime/store/conversation_snapshot.hpp"

#include "kovra/base/unicode.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversation_execution.hpp"
#include "kovra/runtime/store/conversation_page.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/submissions.hpp"

namespace kovra::runtime::store::remote {
namespace {

// A single scalar, which cut_text adds on top of its limit.
constexpr std::string_view kEllipsis = "\u2026";

json::Value nullable_text(const sqlite::Statement& stmt, int column) {
  return stmt.column_is_null(column) ? json::Value(nullptr) : json::Value(stmt.column_text(column));
}

// Text that does not parse counts as null, so one damaged activity column cannot stop a snapshot
// from being built.
json::Value json_column(const sqlite::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return nullptr;
  auto parsed = json::parse(stmt.column_text(column));
  return parsed ? std::move(*parsed) : json::Value(nullptr);
}

// A missing conversation is an error here, which stops the snapshot before anything else is read.
// A conversation without a remote_conversation_state row counts as not archived, through the
// coalesce to 0.
Result<json::Object> snapshot_header(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT c.id, c.title, c.created_at, c.updated_at, coalesce(s.archived, 0) "
                                     "FROM conversations c LEFT JOIN remote_conversation_state s ON s.id=c.id "
                                     "WHERE c.id=?1",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("sqlite", "no rows returned");
  return json::Object{{"id", stmt.column_text(0)},
                      {"title", stmt.column_text(1)},
                      {"created_at", stmt.column_text(2)},
                      {"updated_at", stmt.column_text(3)},
                      {"archived", stmt.column_int64(4) != 0}};
}

// Descending rowid together with LIMIT keeps the newest runs, and they stay in that order: newest
// first, the reverse of the full conversation read. Receivers that show them in time order have to
// turn them round.
Result<json::Array> snapshot_runs(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id, status, provider, model, error, created_at FROM runs "
                                     "WHERE conversation_id=?1 ORDER BY rowid DESC LIMIT ?2",
                                     conversation_id, static_cast<std::int64_t>(kSnapshotRuns)));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.emplace_back(json::Object{{"id", stmt.column_text(0)},
                                  {"status", stmt.column_text(1)},
                                  {"provider", stmt.column_text(2)},
                                  {"model", stmt.column_text(3)},
                                  {"error", nullable_text(stmt, 4)},
                                  {"created_at", stmt.column_text(5)}});
  }
}

// Also newest first and limited. The detail column is not selected, so a snapshot's activities
// carry less than those of the full read.
Result<json::Array> snapshot_activities(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id, run_id, kind, title, created_at, activity FROM activities "
                                     "WHERE conversation_id=?1 ORDER BY rowid DESC LIMIT ?2",
                                     conversation_id, static_cast<std::int64_t>(kSnapshotActivities)));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.emplace_back(json::Object{{"id", stmt.column_text(0)},
                                  {"run_id", stmt.column_text(1)},
                                  {"kind", stmt.column_text(2)},
                                  {"title", stmt.column_text(3)},
                                  {"activity", json_column(stmt, 5)},
                                  {"created_at", stmt.column_text(4)}});
  }
}

// This query has no LIMIT and lists the oldest input first; its size is bounded only by how many
// inputs are still pending.
Result<json::Array> snapshot_queued_inputs(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT q.id, q.run_id, q.kind, q.text, q.created_at FROM queued_inputs q "
                                     "JOIN runs r ON r.id=q.run_id WHERE q.status='pending' AND r.conversation_id=?1 "
                                     "ORDER BY q.rowid",
                                     conversation_id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out.emplace_back(json::Object{{"id", stmt.column_text(0)},
                                  {"run_id", stmt.column_text(1)},
                                  {"kind", stmt.column_text(2)},
                                  {"text", stmt.column_text(3)},
                                  {"created_at", stmt.column_text(4)}});
  }
}

// The last reports only, each text cut, so one chatty agent tree cannot swell every event.
void trim_reports(json::Array& reports) {
  // Removes from the front, so the tail survives; this relies on the reports being ordered oldest
  // first. With a limit of 20, say, 23 reports would lose their first 3. The size check also keeps
  // the unsigned subtraction from wrapping round when there are fewer reports than the limit.
  if (reports.size() > kSnapshotReports) {
    reports.erase(reports.begin(), reports.begin() + static_cast<std::ptrdiff_t>(reports.size() - kSnapshotReports));
  }
  for (auto& item : reports) {
    auto* card = item.if_object();
    // Entries that are not objects, or whose text is missing or not a string, are passed on
    // unchanged.
    if (card == nullptr) continue;
    auto* text = card->if_contains("text");
    if (text != nullptr && text->is_string()) *text = cut_text(text->as_string());
  }
}

// Only the reports are trimmed; agents, the parent and the children go out as they were read. The
// four member names are the ones that conversation_snapshot copies into the payload, so a new
// member has to be added in both places.
Result<json::Object> snapshot_agents(sqlite::Database& db, std::string_view conversation_id) {
  KOVRA_TRY(auto cards, agent_links::agent_cards(db, conversation_id));
  KOVRA_TRY(auto children, conversation_nodes(db, conversation_id));
  trim_reports(cards.agent_reports);
  return json::Object{{"agents", std::move(cards.agents)},
                      {"agent_parent", std::move(cards.agent_parent)},
                      {"agent_reports", std::move(cards.agent_reports)},
                      {"agent_children", std::move(children)}};
}

// The message row, else (only when no conversation has a message of that id) the streamed reply.
Result<std::optional<json::Object>> snapshot_message_row(sqlite::Database& db, std::string_view conversation_id,
                                                         std::string_view message_id) {
  // The query looks the message up by id alone and returns the conversation match as a column.
  // Filtering in the WHERE clause would make a message of another conversation look like no
  // message at all, and the code would then go on to the stream.
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT conversation_id=?2, role, content, created_at FROM messages WHERE id=?1",
                          message_id, conversation_id));
  KOVRA_TRY(bool row, stmt.step());
  if (row) {
    // The id belongs to a message in a different conversation, so nothing is returned and the
    // stream is not consulted.
    if (stmt.column_int64(0) == 0) return std::optional<json::Object>();
    return std::optional<json::Object>(json::Object{{"id", message_id},
                                                    {"role", stmt.column_text(1)},
                                                    {"content", stmt.column_text(2)},
                                                    {"created_at", stmt.column_text(3)}});
  }
  // A stream that has no content yet is treated as no message, so a snapshot does not carry an
  // empty reply. The table row supplies no role here; it is fixed as assistant.
  KOVRA_TRY(auto stream, detail::bound(db,
                                       "SELECT content, created_at FROM model_streams WHERE id=?1 AND "
                                       "conversation_id=?2 AND content<>''",
                                       message_id, conversation_id));
  KOVRA_TRY(row, stream.step());
  if (!row) return std::optional<json::Object>();
  return std::optional<json::Object>(json::Object{{"id", message_id},
                                                  {"role", "assistant"},
                                                  {"content", stream.column_text(0)},
                                                  {"created_at", stream.column_text(1)}});
}

// Gives an array of one message or an empty one; an id that finds nothing is not an error.
// Submission and resources are added only when they exist, so their absence means there are none.
Result<json::Array> snapshot_messages(sqlite::Database& db, std::string_view conversation_id,
                                      std::string_view message_id) {
  KOVRA_TRY(auto message, snapshot_message_row(db, conversation_id, message_id));
  if (!message) return json::Array();
  KOVRA_TRY(const auto receipt, submissions::receipt(db, message_id));
  if (receipt) (*message)["submission"] = receipt->to_value();
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT manifest FROM conversation_resources WHERE conversation_id=?1 AND "
                                     "message_id=?2 ORDER BY rowid",
                                     conversation_id, message_id));
  json::Array resources;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // In contrast to json_column, a manifest that does not parse fails the whole snapshot.
    KOVRA_TRY(auto manifest, json::parse(stmt.column_text(0)));
    resources.push_back(std::move(manifest));
  }
  if (!resources.empty()) (*message)["resources"] = std::move(resources);
  return json::Array{json::Value(std::move(*message))};
}

// Copies the member, since the source object is const, and treats an absent member as null so that
// the payload always has the key.
json::Value member_or_null(const json::Object& object, std::string_view name) {
  const auto* member = object.if_contains(name);
  return member != nullptr ? *member : json::Value(nullptr);
}

}  // namespace

// The limit counts Unicode scalars, while substr needs bytes; prefix_bytes translates between them
// so that a cut does not fall inside a UTF-8 sequence. With limit 3, "héllo" has 5 scalars, its
// prefix "hél" takes 4 bytes, and the result is "hél…". A cut text is therefore one scalar longer
// than the limit, and text exactly at the limit is returned whole.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (unicode::count_scalars(text) <= limit) return std::string(text);
  std::string out(text.substr(0, unicode::prefix_bytes(text, limit)));
  out += kEllipsis;
  return out;
}

// Gathers all the parts first and builds the payload last, so an error in any read returns no
// partial snapshot. The header read comes first and settles whether the conversation exists.
Result<json::Object> conversation_snapshot(sqlite::Database& db, std::string_view conversation_id,
                                           const std::optional<std::string>& message_id) {
  KOVRA_TRY(auto header, snapshot_header(db, conversation_id));
  KOVRA_TRY(auto runs, snapshot_runs(db, conversation_id));
  KOVRA_TRY(auto activities, snapshot_activities(db, conversation_id));
  KOVRA_TRY(auto queued, snapshot_queued_inputs(db, conversation_id));
  KOVRA_TRY(const auto execution, conversation_execution(db, conversation_id, std::nullopt));
  KOVRA_TRY(auto agents, snapshot_agents(db, conversation_id));
  // Stays an empty array when no message id is given, so the payload has a messages member either
  // way.
  json::Array messages;
  if (message_id) {
    KOVRA_TRY(messages, snapshot_messages(db, conversation_id, *message_id));
  }
  json::Object payload;
  payload["conversation"] = std::move(header);
  payload["messages"] = std::move(messages);
  payload["runs"] = std::move(runs);
  payload["activities"] = std::move(activities);
  // Approval and run both come from the one conversation_execution result; its "run" member is
  // published under the name "execution".
  payload["approval"] = member_or_null(execution, "approval");
  payload["queued_inputs"] = std::move(queued);
  payload["execution"] = member_or_null(execution, "run");
  // The names must match those set by snapshot_agents, because operator[] on an object adds a null
  // member for an unknown key, and a misspelt name would go out as null without an error.
  for (std::string_view name : {"agents", "agent_parent", "agent_reports", "agent_children"}) {
    payload[name] = std::move(agents[name]);
  }
  return payload;
}

}  // namespace kovra::runtime::store::remote
