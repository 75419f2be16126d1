// The conversation read model. Stored JSON that no longer reads costs only its own member (an
// activity's structure, a run's failure or configuration, the context statistics); everything
// else that does not read fails the whole read, so the app never shows half a conversation as if
// it were whole.

#include "kovra/runtime/store/conversation_read.hpp"

#include <map>
#include <string>
#include <vector>

#include "kovra/agent_types/context.hpp"
#include "kovra/runtime/store/agent_links.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/run_recovery.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"

namespace kovra::runtime::store {
namespace {

using Grouped = std::map<std::string, json::Array, std::less<>>;

// SQL NULL, text that does not parse and a stored JSON null all come out as null, so callers
// cannot tell them apart. Swallowing the parse error here is what confines damaged JSON to one
// member; a column that must fail the read has to go through json::parse and KOVRA_TRY instead, as
// hosted_responses does.
json::Value parsed_or_null(const sqlite::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return nullptr;
  auto value = json::parse(stmt.column_text(column));
  return value ? std::move(*value) : json::Value();
}

// Keeps an empty string distinct from NULL: only a NULL column turns into a JSON null.
json::Value text_or_null(const sqlite::Statement& stmt, int column) {
  if (stmt.column_is_null(column)) return nullptr;
  return json::Value(json::String(stmt.column_text(column)));
}

// The query runs inside a lambda so that each way it can end without a row, including a failed
// prepare or step, meets at one check and leaves as the same conversation_not_found error. The
// inner optional separates "no such row" from a statement error, though the caller of this
// function sees no difference.
Result<json::Object> conversation_row(sqlite::Database& db, std::string_view id) {
  auto read = [&]() -> Result<std::optional<json::Object>> {
    KOVRA_TRY(auto stmt, detail::bound(db,
                                       "SELECT id, title, created_at, updated_at, project_id FROM conversations "
                                       "WHERE id=?1",
                                       id));
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return std::optional<json::Object>();
    json::Object o;
    o["id"] = stmt.column_text(0);
    o["title"] = stmt.column_text(1);
    o["created_at"] = stmt.column_text(2);
    o["updated_at"] = stmt.column_text(3);
    o["project_id"] = text_or_null(stmt, 4);
    return std::optional<json::Object>(std::move(o));
  };
  auto row = read();
  if (!row || !*row) return Error::coded("conversation_not_found", kConversationNotFound);
  return std::move(**row);
}

// The LEFT JOIN keeps messages that have no submission. Rows come in rowid order, so the list runs
// in insertion order and does not depend on created_at.
Result<json::Array> messages(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT m.id, m.role, m.content, m.created_at, s.sequence, s.status, s.run_id, "
                                     "s.error, s.event_sequence FROM messages m LEFT JOIN conversation_submissions s "
                                     "ON s.message_id=m.id WHERE m.conversation_id=?1 ORDER BY m.rowid",
                                     id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    json::Object m;
    m["id"] = stmt.column_text(0);
    m["role"] = stmt.column_text(1);
    m["content"] = stmt.column_text(2);
    m["created_at"] = stmt.column_text(3);
    // A NULL sequence is the sign that the join found no submission; the member is then left out
    // altogether, not set to null. The join matches on s.message_id=m.id, which is why column 0
    // can serve as both submission_id and message_id below.
    if (!stmt.column_is_null(4)) {
      json::Object s;
      s["submission_id"] = stmt.column_text(0);
      s["message_id"] = stmt.column_text(0);
      s["conversation_id"] = id;
      s["sequence"] = stmt.column_int64(4);
      s["status"] = stmt.column_text(5);
      s["run_id"] = text_or_null(stmt, 6);
      s["error"] = text_or_null(stmt, 7);
      s["revision"] = stmt.column_int64(8);
      m["submission"] = std::move(s);
    }
    out.emplace_back(std::move(m));
  }
}

// The hosted parts of each response, gathered into one assistant message per response id.
Result<std::map<std::string, agent_types::context::Message, std::less<>>> hosted_responses(sqlite::Database& db,
                                                                                         std::string_view id) {
  // json_each turns each transcript payload into one row per part. json_type gives NULL for a path
  // that is absent, so parts without a hosted_response object in either place fall out of the
  // WHERE clause. Ordering by transcript row and then by part id keeps the parts in stored order
  // when one response spans several transcript rows.
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT json_extract(t.payload,'$.ui_response_id'), p.value FROM transcript t, "
                          "json_each(t.payload,'$.parts') p WHERE t.conversation_id=?1 AND "
                          "json_extract(t.payload,'$.ui_response_id') IS NOT NULL AND "
                          "(json_type(p.value,'$.value.hosted_response')='object' OR "
                          "json_type(p.value,'$.value.response_audit.hosted_response')='object') "
                          "ORDER BY t.rowid, p.id",
                          id));
  std::map<std::string, json::Array, std::less<>> parts;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // A part that does not parse fails the whole read; there is no null fallback on this path.
    KOVRA_TRY(auto part, json::parse(stmt.column_text(1)));
    parts[std::string(stmt.column_text(0))].push_back(std::move(part));
  }
  std::map<std::string, agent_types::context::Message, std::less<>> out;
  // Each group is wrapped as an assistant message so that Message can work out citations and
  // sources over all parts together. For example, rows keyed r1, r1, r2 give two messages, the
  // first with two parts. A group that from_value rejects fails the read.
  for (auto& [response, list] : parts) {
    json::Object value;
    value["role"] = "assistant";
    value["parts"] = std::move(list);
    KOVRA_TRY(auto message, agent_types::context::Message::from_value(json::Value(std::move(value))));
    out.emplace(response, std::move(message));
  }
  return out;
}

// Column 0 of the query must be the grouping key and ?1 its only parameter; build reads its data
// from column 1 on. Within a key the entries keep the order of the query's ORDER BY, so the order
// that callers see is decided in their SQL. Keys without rows have no entry, so there are no empty
// arrays.
Result<Grouped> grouped(sqlite::Database& db, std::string_view sql, std::string_view id,
                        json::Value (*build)(const sqlite::Statement&)) {
  KOVRA_TRY(auto stmt, detail::bound(db, sql, id));
  Grouped out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    out[std::string(stmt.column_text(0))].push_back(build(stmt));
  }
}

// A manifest that does not parse is still appended, as null, so the array keeps one entry per
// stored row.
json::Value manifest_of(const sqlite::Statement& stmt) { return parsed_or_null(stmt, 1); }

// Unlike the other row builders here, size and mime are omitted when NULL, so readers must test
// for the member's presence and not for null.
json::Value attachment_of(const sqlite::Statement& stmt) {
  json::Object o;
  o["path"] = stmt.column_text(1);
  o["name"] = stmt.column_text(2);
  o["kind"] = stmt.column_text(3);
  if (!stmt.column_is_null(4)) o["size"] = stmt.column_int64(4);
  if (!stmt.column_is_null(5)) o["mime"] = stmt.column_text(5);
  return o;
}

// Runs three queries for the whole conversation and then matches their results to the messages in
// memory, which avoids querying per message. The list is changed in place, and entries whose id
// matches no message are dropped. Each entry must already carry a string "id", as messages() sets
// it.
Result<void> add_message_extras(sqlite::Database& db, std::string_view id, json::Array& list) {
  KOVRA_TRY(auto hosted, hosted_responses(db, id));
  KOVRA_TRY(auto resources, grouped(db,
                                    "SELECT message_id, manifest FROM conversation_resources WHERE "
                                    "conversation_id=?1 ORDER BY rowid",
                                    id, manifest_of));
  KOVRA_TRY(auto attachments, grouped(db,
                                      "SELECT message_id, path, name, kind, size, mime FROM message_attachments "
                                      "WHERE conversation_id=?1 ORDER BY message_id, position",
                                      id, attachment_of));
  for (auto& entry : list) {
    auto& m = entry.as_object();
    const std::string message_id(m.at("id").as_string());
    // The lookup treats ui_response_id from the transcript as a message id, so hosted parts only
    // show up on the message whose id equals it.
    if (auto it = hosted.find(message_id); it != hosted.end()) {
      json::Array citations;
      for (const auto& c : it->second.citations()) citations.push_back(citation_value(c));
      json::Array sources;
      for (const auto& s : it->second.sources()) sources.push_back(web_source_value(s));
      json::Object found;
      found["citations"] = std::move(citations);
      found["sources"] = std::move(sources);
      merge_sources(m, json::Value(std::move(found)));
    }
    // The array is moved out of the map, which works because a message id is expected once in the
    // list; a second lookup of the same id would find an emptied value.
    if (auto it = resources.find(message_id); it != resources.end()) m["resources"] = std::move(it->second);
    if (auto it = attachments.find(message_id); it != attachments.end()) m["attachments"] = std::move(it->second);
  }
  return ok();
}

// The column order of the SELECT differs from the order of the assignments below, so a change to
// the query means rechecking each index. Only the activity column is parsed as JSON; detail stays
// plain text.
Result<json::Array> activities(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT id, kind, title, detail, created_at, run_id, activity FROM activities "
                                     "WHERE conversation_id=?1 ORDER BY rowid",
                                     id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    json::Object a;
    a["id"] = stmt.column_text(0);
    a["run_id"] = stmt.column_text(5);
    a["kind"] = stmt.column_text(1);
    a["title"] = stmt.column_text(2);
    a["detail"] = text_or_null(stmt, 3);
    a["activity"] = parsed_or_null(stmt, 6);
    a["created_at"] = stmt.column_text(4);
    out.emplace_back(std::move(a));
  }
}

// A missing configuration, a payload that is not an object and an absent member all yield null, so
// a run without a configuration row needs no special case in runs().
json::Value configuration_member(const json::Value& payload, std::string_view name) {
  const auto* object = payload.if_object();
  if (object == nullptr) return nullptr;
  const auto* member = object->if_contains(name);
  return member ? *member : json::Value();
}

// The subquery takes only the run.failure event with the highest sequence, so a run that recorded
// several failures shows its last one. The LEFT JOIN keeps runs that have no configuration, and
// EXISTS yields 0 or 1, which becomes cleanup_pending.
Result<json::Array> runs(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db,
                          "SELECT r.id, r.status, r.provider, r.model, r.error, r.created_at, c.payload, "
                          "(SELECT e.payload FROM runtime_events e WHERE e.run_id=r.id AND e.kind='run.failure' "
                          "ORDER BY e.sequence DESC LIMIT 1), "
                          "EXISTS(SELECT 1 FROM invocation_resource_holds h WHERE h.run_id=r.id) "
                          "FROM runs r LEFT JOIN run_configurations c ON c.run_id=r.id "
                          "WHERE r.conversation_id=?1 ORDER BY r.rowid",
                          id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) break;
    // Parsed once per row and shared by settings, cloud_context and permissions; if it does not
    // parse, those three are null while the rest of the run is still reported.
    const json::Value configuration = parsed_or_null(stmt, 6);
    json::Object r;
    r["id"] = stmt.column_text(0);
    r["conversation_id"] = id;
    r["status"] = stmt.column_text(1);
    r["provider"] = stmt.column_text(2);
    r["model"] = stmt.column_text(3);
    r["error"] = text_or_null(stmt, 4);
    r["failure"] = parsed_or_null(stmt, 7);
    r["cleanup_pending"] = stmt.column_int64(8) != 0;
    r["created_at"] = stmt.column_text(5);
    r["settings"] = configuration_member(configuration, "settings");
    r["cloud_context"] = configuration_member(configuration, "cloud_context");
    r["permissions"] = configuration_member(configuration, "permissions");
    r["recovery"] = nullptr;
    out.emplace_back(std::move(r));
  }
  // Recovery is looked up per run after the row loop has ended, using the id already stored in
  // each entry. Runs without a recovery state keep the null set above, but a lookup error fails
  // the whole read.
  for (auto& entry : out) {
    auto& r = entry.as_object();
    KOVRA_TRY(auto recovery, run_recovery::state(db, r.at("id").as_string()));
    if (recovery) r["recovery"] = recovery->to_value();
  }
  return out;
}

// Approvals reach the conversation only through their run. When several are pending, the one
// inserted last wins, and having none is a successful null, not an error.
Result<json::Value> pending_approval(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT a.id, a.run_id, a.action, a.reason, a.status FROM approvals a JOIN runs r "
                                     "ON r.id=a.run_id WHERE r.conversation_id=?1 AND a.status='pending' "
                                     "ORDER BY a.rowid DESC LIMIT 1",
                                     id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return json::Value();
  json::Object a;
  a["id"] = stmt.column_text(0);
  a["run_id"] = stmt.column_text(1);
  a["action"] = parsed_or_null(stmt, 2);
  a["reason"] = stmt.column_text(3);
  a["status"] = stmt.column_text(4);
  return json::Value(std::move(a));
}

// Returns pending inputs from all runs of the conversation in insertion order, so entries of
// different runs may be interleaved; run_id tells them apart.
Result<json::Array> queued(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT q.id, q.run_id, q.kind, q.text FROM queued_inputs q JOIN runs r ON "
                                     "r.id=q.run_id WHERE r.conversation_id=?1 AND q.status='pending' ORDER BY q.rowid",
                                     id));
  json::Array out;
  for (;;) {
    KOVRA_TRY(const bool row, stmt.step());
    if (!row) return out;
    json::Object q;
    q["id"] = stmt.column_text(0);
    q["run_id"] = stmt.column_text(1);
    q["kind"] = stmt.column_text(2);
    q["text"] = stmt.column_text(3);
    out.emplace_back(std::move(q));
  }
}

// The checkpoint is the summary inserted last, by rowid; a conversation without summaries gives
// null.
Result<json::Value> latest_checkpoint_id(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt,
            detail::bound(db, "SELECT id FROM summaries WHERE conversation_id=?1 ORDER BY rowid DESC LIMIT 1", id));
  KOVRA_TRY(const bool row, stmt.step());
  return row ? json::Value(json::String(stmt.column_text(0))) : json::Value();
}

}  // namespace

// The newest of the three event kinds is chosen before its value is examined, so there is no
// fallback to an older event. For example, if context.stats has sequence 10 and a
// context.compaction.failed without initial_stats has sequence 12, the second is picked, v is NULL
// and the result is not_text. The returned text is not parsed here.
Result<std::string> latest_context_stats(sqlite::Database& db, std::string_view conversation_id) {
  // json_extract gives an object or array member as its JSON text; a scalar member is no record.
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT typeof(v), v FROM (SELECT CASE kind WHEN 'context.stats' THEN payload "
                                     "WHEN 'context.compacted' THEN json_extract(payload,'$.stats') "
                                     "ELSE json_extract(payload,'$.initial_stats') END AS v FROM runtime_events "
                                     "WHERE conversation_id=?1 AND kind IN ('context.stats','context.compacted',"
                                     "'context.compaction.failed') ORDER BY sequence DESC LIMIT 1)",
                                     conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return Error::coded("not_found", "No context statistics");
  if (stmt.column_text(0) != "text") return Error::coded("not_text", "Context statistics are not text");
  return std::string(stmt.column_text(1));
}

// All reads go through the connection of one locked store. The conversation row comes first so
// that an unknown id ends with conversation_not_found, where the list queries would merely return
// empty arrays. Apart from the statistics, an error in any step ends the read before the answer is
// built.
Result<json::Object> get_conversation(Store::Locked& store, std::string_view conversation_id) {
  auto& db = store.connection();
  const std::string_view id = conversation_id;
  KOVRA_TRY(auto conversation, conversation_row(db, id));
  KOVRA_TRY(auto message_list, messages(db, id));
  // Must run between messages() and the move into the answer, because it finds messages by the ids
  // that messages() wrote and edits that same list.
  KOVRA_TRY_VOID(add_message_extras(db, id, message_list));
  KOVRA_TRY(auto activity_list, activities(db, id));
  KOVRA_TRY(auto run_list, runs(db, id));
  KOVRA_TRY(auto approval, pending_approval(db, id));
  KOVRA_TRY(auto inputs, queued(db, id));
  // The cursor takes no conversation id, so it is not a position within this conversation alone.
  KOVRA_TRY(const std::int64_t cursor, event_cursor(db));
  KOVRA_TRY(auto checkpoint, latest_checkpoint_id(db, id));
  json::Value stats;
  // Deliberately without KOVRA_TRY: no record, a record that is not text, a failed query and text
  // that does not parse all leave stats null, and the conversation is still returned.
  if (auto text = latest_context_stats(db, id)) {
    if (auto parsed = json::parse(*text)) stats = std::move(*parsed);
  }

  KOVRA_TRY(auto agents, agent_links::agent_cards(db, id));

  json::Object answer;
  answer["agents"] = std::move(agents.agents);
  answer["agent_parent"] = std::move(agents.agent_parent);
  answer["agent_reports"] = std::move(agents.agent_reports);
  answer["event_cursor"] = cursor;
  json::Object context;
  context["checkpoint_id"] = std::move(checkpoint);
  context["stats"] = std::move(stats);
  answer["context"] = std::move(context);
  answer["queued_inputs"] = std::move(inputs);
  answer["conversation"] = std::move(conversation);
  answer["messages"] = std::move(message_list);
  answer["activities"] = std::move(activity_list);
  answer["runs"] = std::move(run_list);
  answer["approval"] = std::move(approval);
  return answer;
}

}  // namespace kovra::runtime::store
