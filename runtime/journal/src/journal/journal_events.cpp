// Engine events and transcript entries through the journal. An event is a `runtime_events` row
// first; the app receives its line only once the job's transaction committed.

#include "journal_rows.hpp"
#include "journal_transcript_pages.hpp"
#include "kovra/agent_history/lifecycle.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/conversations.hpp"
#include "kovra/runtime/store/events.hpp"
#include "kovra/runtime/store/transcript.hpp"

namespace kovra::runtime::journal {

namespace {

// One engine event of a run, published through the feed. Statistics go out as two events: how
// much of the journal the projection read, then the statistics alone.
Result<ports::EventRecord> publish_run_event(store::Store::Locked& store, store::EventFeed& feed,
                                             const std::string& run_id, const std::string& kind,
                                             const json::Value& payload) {
  // The conversation comes from the run itself, so callers pass the run id alone, and a failed
  // lookup ends here before anything is published.
  KOVRA_TRY(const auto conversation, run_conversation(store.connection(), run_id));
  const auto* object = payload.if_object();
  const auto* stats = object != nullptr ? object->if_contains("stats") : nullptr;
  // Any other kind, and a context.stats payload whose `stats` is missing or not an object, goes
  // out unchanged as one event. Past this test `object` is known to be non-null, which the
  // dereferences below rely on.
  if (kind != "context.stats" || stats == nullptr || !stats->is_object()) {
    KOVRA_TRY(const auto record, feed.publish(store, kind, conversation, run_id, payload));
    return ports::EventRecord{record.at("sequence").as_int64(), run_id, kind, payload};
  }
  // For a payload of {"rows_read": 40, "pages_read": 2, "stats": {...}}, the first event is
  // context.projection with the two counts and the second is context.stats with the inner object
  // alone. A count the payload lacks keeps its key and gets a default value.
  json::Object projection;
  const auto* rows = object->if_contains("rows_read");
  const auto* pages = object->if_contains("pages_read");
  projection["rows_read"] = rows ? *rows : json::Value();
  projection["pages_read"] = pages ? *pages : json::Value();
  // The record of this first event is dropped and only its failure matters. The caller gets the
  // sequence of the statistics event published after it.
  KOVRA_TRY_VOID(feed.publish(store, "context.projection", conversation, run_id, json::Value(std::move(projection))));
  const json::Object alone = stats->as_object();
  KOVRA_TRY(const auto record, feed.publish(store, kind, conversation, run_id, json::Value(alone)));
  // The returned payload is the inner statistics object that was published, not the payload the
  // caller passed in.
  return ports::EventRecord{record.at("sequence").as_int64(), run_id, kind, alone};
}

Result<std::int64_t> insert_entry(store::Store::Locked& store, const ports::TranscriptEntry& entry) {
  // An entry without a run is handed to the store with an empty run id, the same as an entry whose
  // run id is the empty string.
  const std::string run_id = entry.run_id.value_or(std::string());
  return store::append_transcript(store.connection(), entry.session_id, run_id, "message", entry.message.to_value());
}

}  // namespace

Task<Result<ports::EventRecord>> RuntimeJournal::append_event(std::string run_id, std::string kind,
                                                              json::Value payload) {
  // One call can publish two events, and the transaction makes them stand or fall together.
  return job(JobKind::transaction,
             [run_id = std::move(run_id), kind = std::move(kind), payload = std::move(payload)](
                 store::Store::Locked& store, store::EventFeed& feed) -> Result<ports::EventRecord> {
               return publish_run_event(store, feed, run_id, kind, payload);
             });
}

Task<Result<std::optional<ports::PendingInputs>>> RuntimeJournal::record_planned_turn(
    std::vector<ports::TranscriptEntry> entries, std::string run_id, std::string kind, json::Value payload) {
  // The entries, the event and the read of pending inputs share one transaction: a failure at any
  // step returns early and leaves neither the transcript entries nor the event behind.
  return job(JobKind::transaction,
             [entries = std::move(entries), run_id = std::move(run_id), kind = std::move(kind),
              payload = std::move(payload)](store::Store::Locked& store,
                                            store::EventFeed& feed) -> Result<std::optional<ports::PendingInputs>> {
               // Entries are appended one by one in the order the caller gave them, and the first
               // failure stops the loop.
               for (const auto& entry : entries) KOVRA_TRY_VOID(insert_entry(store, entry));
               KOVRA_TRY_VOID(publish_run_event(store, feed, run_id, kind, payload));
               // Read last, on the same connection, so the answer reflects the entries and the
               // event written just above. The optional is filled on every success; failures
               // travel in the Result.
               KOVRA_TRY(auto pending, pending_of(store.connection(), run_id));
               return std::optional<ports::PendingInputs>(std::move(pending));
             });
}

Task<Result<std::vector<ports::EventRecord>>> RuntimeJournal::events_after(std::string session_id,
                                                                           std::int64_t sequence) {
  return job(JobKind::plain,
             [session_id = std::move(session_id), sequence](
                 store::Store::Locked& store, store::EventFeed&) -> Result<std::vector<ports::EventRecord>> {
               // One call is bounded by kJournalEventPage, so a long conversation takes several,
               // each continuing from the sequence of the last event received.
               KOVRA_TRY(auto stored,
                         store::conversation_events_after(store.connection(), session_id, sequence, kJournalEventPage));
               std::vector<ports::EventRecord> events;
               events.reserve(stored.size());
               for (auto& row : stored) {
                 // A page is whole or fails: one stored payload that does not read fails it.
                 KOVRA_TRY(auto payload, json::parse(row.payload));
                 // An object or a null passes; an array, string, number or boolean fails the call.
                 // A stored [1] therefore returns an error even when the rows before it were read
                 // without trouble.
                 if (!payload.is_object() && !payload.is_null()) {
                   return Error::coded("json", "Stored event payload is not an object");
                 }
                 events.push_back({row.sequence, std::move(row.run_id), std::move(row.kind), std::move(payload)});
               }
               return events;
             });
}

Task<Result<std::int64_t>> RuntimeJournal::append_transcript(ports::TranscriptEntry entry) {
  return job(JobKind::transaction,
             [entry = std::move(entry)](store::Store::Locked& store, store::EventFeed&) -> Result<std::int64_t> {
               // Goes through the same helper as record_planned_turn, so an entry is stored in the
               // same form whichever way it arrives.
               return insert_entry(store, entry);
             });
}

Task<Result<std::vector<agent_types::context::JournalRow>>> RuntimeJournal::transcript_after(std::string session_id,
                                                                                            std::int64_t sequence) {
  // A plain job is enough for a read. The lambda owns its session id and sequence, so it does not
  // depend on this call's parameters.
  return job(JobKind::plain, [session_id = std::move(session_id), sequence](store::Store::Locked& store,
                                                                             store::EventFeed&) {
    return rows_after(store, session_id, sequence);
  });
}

Task<Result<ports::TranscriptPage>> RuntimeJournal::transcript_page(std::string session_id, std::int64_t sequence,
                                                                    std::string run_id) {
  return job(JobKind::plain, [session_id = std::move(session_id), sequence, run_id = std::move(run_id)](
                                 store::Store::Locked& store, store::EventFeed&) {
    return page_after(store, session_id, sequence, run_id);
  });
}

}  // namespace kovra::runtime::journal
