// Streaming answers: the stream row, its deltas and sources, its completion and the newest
// stream of a run.

#include "kovra/runtime/store/model_streams.hpp"

#include <boost/json.hpp>

#include "kovra/agent_types/hosted_codecs.hpp"
#include "kovra/agent_types/tools_codecs.hpp"
#include "kovra/base/json_record.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/statements.hpp"
#include "kovra/runtime/store/store.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::store {
namespace {

// A missing stream is an empty optional here, because complete_stream can finish an answer that
// has no stream row.
Result<std::optional<std::string>> stream_created_at(sqlite::Database& db, std::string_view id) {
  KOVRA_TRY(auto stmt, detail::bound(db, "SELECT created_at FROM model_streams WHERE id=?1", id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt.column_text(0)));
}

// The strict counterpart: id, run and conversation must all match an open stream. It keeps sources
// and audits from being recorded for another run's stream, or for one that complete_stream has
// already deleted.
Result<std::string> matching_stream_created_at(sqlite::Database& db, std::string_view id, std::string_view run_id,
                                               std::string_view conversation_id) {
  KOVRA_TRY(auto stmt, detail::bound(db,
                                     "SELECT created_at FROM model_streams WHERE id=?1 AND run_id=?2 AND "
                                     "conversation_id=?3",
                                     id, run_id, conversation_id));
  KOVRA_TRY(const bool row, stmt.step());
  if (!row) return sqlite::no_row_error();
  return std::string(stmt.column_text(0));
}

// plan_calls takes the id and metadata from the invocation but the name and arguments from the
// call. These comparisons make sure both describe the same call of the same response before they
// are stored in one row.
Result<void> check_invocation(const agent_types::Invocation& inv, const agent_types::context::Part::Call& call,
                              std::string_view run_id, std::string_view response_id) {
  if (inv.call_id != call.id || inv.tool.id != call.name || inv.arguments != call.args || inv.run_id != run_id ||
      inv.response_id != response_id) {
    return Error::coded("invocation_identity_mismatch", kIdentityMismatch);
  }
  return ok();
}

// The call's definition and grant, and the contract a reconciliation reads after a crash: a read
// cut short is told to the model as a failed read, anything else as a dispatch that may have acted.
std::string invocation_metadata(const agent_types::Invocation& inv) {
  json::Object metadata;
  metadata["definition"] = json::to_json_value(inv.tool);
  metadata["grant_revision"] = inv.grant_revision;
  metadata["fingerprint"] = inv.fingerprint;
  json::Object contract;
  // The effect's number is the index into the names, so the name table must keep the order of the
  // enum.
  contract["effect"] = agent_types::kEffectNames[static_cast<std::size_t>(inv.tool.effect)];
  contract["retry"] = agent_types::retry_class(inv.tool.effect);
  metadata["contract"] = std::move(contract);
  return json::to_string(metadata);
}

// Stores one 'planned' row for each call of the message. The ordinal counts calls, not parts:
// text, call A, text, call B gives A ordinal 0 and B ordinal 1. Every row carries the transcript
// sequence of the message, so that message must be appended first.
Result<void> plan_calls(sqlite::Database& db, std::string_view id, std::string_view run_id,
                        std::string_view conversation_id, const agent_types::context::Message& message,
                        const std::optional<std::vector<agent_types::Invocation>>& invocations,
                        std::int64_t call_sequence) {
  // Pointers into message.parts, valid as long as the message is neither changed nor destroyed.
  std::vector<const agent_types::context::Part::Call*> calls;
  for (const auto& part : message.parts) {
    if (const auto* call = part.get<agent_types::context::Part::Call>()) calls.push_back(call);
  }
  // Invocations are paired with calls by position, so the counts must agree before the first
  // insert. No invocations at all is a different case from an empty list: an empty list fits only
  // a message without calls.
  if (invocations && invocations->size() != calls.size()) {
    return Error::coded("invocation_batch_mismatch", kBatchMismatch);
  }
  KOVRA_TRY(auto insert,
            db.prepare_pooled("INSERT INTO tool_invocations(id, conversation_id, run_id, response_id, call_id, "
                              "ordinal, call_sequence, tool, arguments, metadata, state) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'planned')"));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = *calls[i];
    std::string invocation_id;
    // Stays unset when no invocations were given; such a row gets a fresh id and no contract.
    std::optional<std::string> metadata;
    if (invocations) {
      const auto& inv = (*invocations)[i];
      KOVRA_TRY_VOID(check_invocation(inv, call, run_id, id));
      invocation_id = inv.id;
      metadata = invocation_metadata(inv);
    } else {
      KOVRA_TRY(invocation_id, new_uuid());
    }
    const std::string arguments = json::to_string(call.args);
    // The statement is prepared once for the whole batch, and SQLite does not accept new bindings
    // on a statement that has run until it is reset.
    insert.reset();
    // The stream's id is stored as the response id, the same value check_invocation compares with
    // inv.response_id.
    KOVRA_TRY_VOID(detail::bind_all(insert, std::string_view(invocation_id), conversation_id, run_id, id,
                                            std::string_view(call.id), static_cast<std::int64_t>(i), call_sequence,
                                            std::string_view(call.name), std::string_view(arguments),
                                            metadata));
    KOVRA_TRY_VOID(insert.run());
  }
  return ok();
}

json::Array values_of(const std::vector<agent_types::hosted::Citation>& list) {
  json::Array out;
  for (const auto& c : list) out.push_back(citation_value(c));
  return out;
}

json::Array values_of(const std::vector<agent_types::hosted::WebSource>& list) {
  json::Array out;
  for (const auto& s : list) out.push_back(web_source_value(s));
  return out;
}

}  // namespace

json::Value citation_value(const agent_types::hosted::Citation& c) { return json::to_json_value(c); }

json::Value web_source_value(const agent_types::hosted::WebSource& s) { return json::to_json_value(s); }

Result<std::vector<agent_types::hosted::Citation>> read_citations(const json::Value& list) {
  return json::read_value<std::vector<agent_types::hosted::Citation>>(list);
}

Result<std::vector<agent_types::hosted::WebSource>> read_web_sources(const json::Value& list) {
  return json::read_value<std::vector<agent_types::hosted::WebSource>>(list);
}

// Copies the two lists by replacing them, not by appending. An absent or empty list leaves the
// target alone: a payload with empty citations and one source sets "sources" and keeps whatever
// "citations" held. A payload that is not an object changes nothing.
void merge_sources(json::Object& target, const json::Value& payload) {
  const auto* o = payload.if_object();
  if (o == nullptr) return;
  for (std::string_view name : {"citations", "sources"}) {
    const auto* v = o->if_contains(name);
    if (v != nullptr && v->is_array() && !v->get_array().empty()) target[name] = *v;
  }
}

// The INSERT names no columns, so its values must follow the table's order. Content starts as an
// empty text because grow_stream appends with ||, and appending to NULL would give NULL.
Result<void> open_stream(sqlite::Database& db, std::string_view id, std::string_view run_id,
                         std::string_view conversation_id) {
  const std::string now = now_rfc3339();
  return detail::exec(db, "INSERT INTO model_streams VALUES(?1, ?2, ?3, '', ?4)",
                      id, run_id, conversation_id, std::string_view(now));
}

Result<void> open_stream(Store::Locked& store, std::string_view id, std::string_view run_id,
                         std::string_view conversation_id) {
  return open_stream(store.connection(), id, run_id, conversation_id);
}

namespace {

// Grows the stream row by `text`; answers the stream's start time.
Result<std::string> grow_stream(sqlite::Database& db, std::string_view id, std::string_view text) {
  // One statement appends the text and reads the start time. No returned row means no stream has
  // this id, for example because complete_stream has deleted it.
  KOVRA_TRY(auto stmt,
            db.prepare_pooled("UPDATE model_streams SET content=content||?2 WHERE id=?1 RETURNING created_at"));
  KOVRA_TRY_VOID(detail::bind_all(stmt, id, text));
  auto row = stmt.step();
  // A failing statement gets the same code as a missing stream, with the database's message added
  // to tell them apart.
  if (!row) return Error::coded("stream_not_active", std::string(kStreamNotActive) + ": " + row.error().message);
  if (!*row) return Error::coded("stream_not_active", kStreamNotActive);
  // Copied before the statement goes on, since SQLite gives up the column text at the next step or
  // reset.
  std::string created_at(stmt.column_text(0));
  KOVRA_TRY_VOID(stmt.run());
  return created_at;
}

// A `message.delta` event of the stream started at `created_at`, written at `now` (empty: now).
Result<json::Object> delta_event(sqlite::Database& db, std::string_view id, std::string_view run_id,
                                 std::string_view conversation_id, std::string_view text,
                                 const std::string& created_at, std::string_view now = {}) {
  // The payload's created_at is the start of the stream, so the deltas of one answer share it; the
  // moment of the delta itself goes to append_event as `now`.
  json::Object payload;
  payload["id"] = id;
  payload["text"] = text;
  payload["created_at"] = created_at;
  return append_event(db, "message.delta", conversation_id, run_id, json::Value(std::move(payload)), now);
}

}  // namespace

// The stream's content and its event are written in one transaction, so the stored text matches
// the deltas recorded. The row grows first: a closed stream fails there and no event is written.
Result<json::Object> append_stream_delta(sqlite::Database& db, std::string_view id, std::string_view run_id,
                                         std::string_view conversation_id, std::string_view text) {
  KOVRA_TRY(auto tx, sqlite::Transaction::begin(db));
  KOVRA_TRY(const std::string created_at, grow_stream(db, id, text));
  KOVRA_TRY(auto record, delta_event(db, id, run_id, conversation_id, text, created_at));
  KOVRA_TRY_VOID(detail::commit(tx));
  return record;
}

// Updates the stream row once but records an event per piece: "Hel" and "lo" append "Hello" to the
// content and give two records in the same order. An empty list gives no records, yet still fails
// when the stream is not open. Unlike the single form, it can take part in a transaction already
// begun.
Result<std::vector<json::Object>> append_stream_deltas(sqlite::Database& db, std::string_view id,
                                                       std::string_view run_id, std::string_view conversation_id,
                                                       const std::vector<std::string>& texts) {
  KOVRA_TRY(auto tx, sqlite::Transaction::begin_or_join(db));
  // Joined up front so that the content is rewritten once for the batch instead of once per piece.
  std::string joined;
  for (const auto& text : texts) joined += text;
  KOVRA_TRY(const std::string created_at, grow_stream(db, id, joined));
  std::vector<json::Object> records;
  records.reserve(texts.size());
  // The pieces of one commit are stored at one moment.
  const std::string now = now_rfc3339();
  for (const auto& text : texts) {
    KOVRA_TRY(auto record, delta_event(db, id, run_id, conversation_id, text, created_at, now));
    records.push_back(std::move(record));
  }
  KOVRA_TRY_VOID(detail::commit(tx));
  return records;
}

Result<json::Object> append_stream_delta(Store::Locked& store, std::string_view id, std::string_view run_id,
                                         std::string_view conversation_id, std::string_view text) {
  return append_stream_delta(store.connection(), id, run_id, conversation_id, text);
}

// Turns the open stream into a finished answer in one transaction: message row, transcript entry,
// planned calls, provider state, and last the removal of the stream. A failure on the way, such as
// a mismatched invocation, returns before the commit. The result is the message for display, or
// empty when the answer has no text.
Result<std::optional<json::Object>> complete_stream(
    Store::Locked& store, std::string_view id, std::string_view run_id, std::string_view conversation_id,
    const agent_types::context::Message& message,
    const std::optional<std::vector<agent_types::Invocation>>& invocations) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction_or_join());
  const std::string text = message.text_content();
  std::optional<json::Object> completed;
  // An answer made of calls alone gets no row in messages, but its transcript entry and planned
  // calls are still written.
  if (!text.empty()) {
    // Read while the stream row still exists, so the message keeps the time its stream started.
    // Without a stream the current time stands in.
    KOVRA_TRY(auto started, stream_created_at(db, id));
    const std::string created_at = started ? *started : now_rfc3339();
    // The message takes over the stream's id, the same id its delta events carried.
    KOVRA_TRY_VOID(detail::exec(db, "INSERT INTO messages VALUES(?1, ?2, 'assistant', ?3, ?4)",
                                id, conversation_id, std::string_view(text), std::string_view(created_at)));
    json::Object object;
    object["id"] = id;
    object["role"] = "assistant";
    object["content"] = text;
    object["created_at"] = created_at;
    json::Object sources;
    sources["citations"] = values_of(message.citations());
    sources["sources"] = values_of(message.sources());
    // Goes through merge_sources so that empty lists leave no key in the answer.
    merge_sources(object, sources);
    completed = std::move(object);
  }
  json::Value stored = message.to_value();
  // Ties the transcript entry to the stream and message of the same id.
  stored.get_object()["ui_response_id"] = id;
  // Appended before the calls are planned, because each tool_invocations row stores this sequence.
  KOVRA_TRY(const std::int64_t sequence, append_transcript(db, conversation_id, run_id, "message", stored));
  KOVRA_TRY_VOID(plan_calls(db, id, run_id, conversation_id, message, invocations, sequence));
  // Moves on an operation still in 'started'. No matching row is accepted, as the change count is
  // not checked.
  KOVRA_TRY_VOID(detail::exec(db, "UPDATE model_provider_operations SET state=?2 WHERE id=?1 AND state='started'",
                              id, "received"));
  // Removing the row closes the stream: a later delta for this id answers stream_not_active, and
  // latest_stream no longer finds it.
  KOVRA_TRY_VOID(detail::exec(db, "DELETE FROM model_streams WHERE id=?1", id));
  KOVRA_TRY_VOID(detail::commit(tx));
  return completed;
}

// Answers the open stream of a run together with the event cursor. Without a run id, or when the
// run has no open stream, the stream stays unset and the cursor is still filled.
Result<LatestStream> latest_stream(Store::Locked& store, const std::optional<std::string>& run_id) {
  auto& db = store.connection();
  LatestStream latest;
  if (run_id) {
    KOVRA_TRY(auto stmt, detail::bound(db,
                                       "SELECT id, content, created_at FROM model_streams WHERE run_id=?1 "
                                       "ORDER BY rowid DESC LIMIT 1",
                                       std::string_view(*run_id)));
    KOVRA_TRY(const bool row, stmt.step());
    if (row) {
      // Built with the same keys as the message from complete_stream, so a running answer and a
      // finished one have the same shape.
      json::Object stream;
      const std::string id(stmt.column_text(0));
      stream["id"] = id;
      stream["role"] = "assistant";
      stream["content"] = stmt.column_text(1);
      stream["created_at"] = stmt.column_text(2);
      // The stream row has no sources of its own; they come from the latest message.sources event
      // with this stream's id. Earlier events are not combined with it, so a list missing from the
      // latest one is missing here too.
      KOVRA_TRY(auto sources, detail::bound(db,
                                            "SELECT payload FROM runtime_events WHERE run_id=?1 AND "
                                            "kind='message.sources' AND json_extract(payload, '$.id')=?2 "
                                            "ORDER BY sequence DESC LIMIT 1",
                                            std::string_view(*run_id), std::string_view(id)));
      KOVRA_TRY(const bool found, sources.step());
      if (found) {
        // A stored payload that does not parse fails the whole call instead of showing the answer
        // without its sources.
        KOVRA_TRY(auto payload, json::parse(sources.column_text(0)));
        merge_sources(stream, payload);
      }
      latest.stream = std::move(stream);
    }
  }
  // Read under the same lock as the stream row, so the content and the cursor describe one moment.
  KOVRA_TRY(latest.cursor, event_cursor(db));
  return latest;
}

// Records citations while the answer is still streaming; the stream itself is not changed. The
// payload has no "sources" key, unlike the event of record_response_audit, which has the same
// kind.
Result<json::Object> append_stream_sources(Store::Locked& store, std::string_view id, std::string_view run_id,
                                           std::string_view conversation_id,
                                           const std::vector<agent_types::hosted::Citation>& citations) {
  KOVRA_TRY(auto tx, store.transaction());
  // Checked inside the transaction and before the append, so a wrong or finished stream leaves no
  // event.
  KOVRA_TRY(const std::string created_at, matching_stream_created_at(store.connection(), id, run_id, conversation_id));
  json::Object payload;
  payload["id"] = id;
  payload["citations"] = values_of(citations);
  payload["created_at"] = created_at;
  KOVRA_TRY(auto record,
            append_event(store, "message.sources", conversation_id, run_id, json::Value(std::move(payload))));
  KOVRA_TRY_VOID(detail::commit(tx));
  return record;
}

// Keeps the provider's transcript as a "response_audit" entry and announces its sources in one
// transaction. The stream must still be open, so this has to come before complete_stream.
Result<json::Object> record_response_audit(Store::Locked& store, std::string_view id, std::string_view run_id,
                                           std::string_view conversation_id, std::string_view provider,
                                           const agent_types::hosted::HostedTranscript& transcript) {
  auto& db = store.connection();
  KOVRA_TRY(auto tx, store.transaction());
  KOVRA_TRY(const std::string created_at, matching_stream_created_at(db, id, run_id, conversation_id));
  // The transcript is wrapped as a provider part of a message so that citations() and sources()
  // can be asked of it below, as for an ordinary answer.
  agent_types::context::Message audit;
  audit.role = "assistant";
  audit.provider = std::string(provider);
  json::Object hosted;
  hosted["response_audit"] = transcript.value();
  audit.parts.emplace_back(agent_types::context::Part::Provider{std::string(provider), json::Value(std::move(hosted))});
  json::Value stored = audit.to_value();
  stored.get_object()["ui_response_id"] = id;
  KOVRA_TRY_VOID(append_transcript(db, conversation_id, run_id, "response_audit", stored));
  // The event has the kind latest_stream searches for, so it can become the source list shown for
  // the stream. Empty lists may stay in it, since merge_sources passes over them.
  json::Object payload;
  payload["id"] = id;
  payload["citations"] = values_of(audit.citations());
  payload["sources"] = values_of(audit.sources());
  payload["created_at"] = created_at;
  // A provider that gave no response id leaves null, so the key is present either way.
  payload["provider_response_id"] = transcript.response_id ? json::Value(*transcript.response_id) : json::Value();
  payload["provider_usage"] = transcript.usage;
  KOVRA_TRY(auto record,
            append_event(db, "message.sources", conversation_id, run_id, json::Value(std::move(payload))));
  KOVRA_TRY_VOID(detail::commit(tx));
  return record;
}

}  // namespace kovra::runtime::store
