// Model streams through the journal. An answer stream is a `model_streams` row whose pieces go out
// as `message.delta` events; a compaction summary stream has no row and lives in the journal's own
// map until its summary is taken or it is closed.

#include "journal_rows.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "store/statements.hpp"

namespace kovra::runtime::journal {

// For both kinds the run's conversation is looked up first, so an unknown run is refused before a
// row or a map entry exists. Only an answer stream then writes to the database; a summary stream
// uses the job for the lookup alone and is registered in memory after the await.
Task<Result<void>> RuntimeJournal::open_model_stream(std::string run_id, std::string stream_id, bool summary) {
  // The captures are copies because `run_id` and `stream_id` are still needed after the await,
  // when the summary entry is filled.
  auto opened = job(JobKind::transaction, [run_id, stream_id, summary](store::Store::Locked& store,
                                                                       store::EventFeed&) -> Result<std::string> {
    KOVRA_TRY(auto conversation, run_conversation(store.connection(), run_id));
    if (!summary) KOVRA_TRY_VOID(store::open_stream(store.connection(), stream_id, run_id, conversation));
    return conversation;
  });
  auto conversation = co_await std::move(opened);
  if (!conversation) co_return std::move(conversation).error();
  if (summary) {
    std::lock_guard lock(summary_mutex_);
    // Assignment rather than insertion: an id already in the map starts again with empty text
    // instead of continuing the earlier one.
    summary_streams_[stream_id] = SummaryStream{std::move(*conversation), std::move(run_id), {}};
  }
  co_return ok();
}

// The order of the checks decides what a stream keeps. The summary map is asked first, so a
// summary stream accepts an event of any kind and keeps only its text. For the other ids a
// citation or a text piece goes to the database, tool pieces and the identity are accepted and
// dropped, and any remaining kind is an error.
Task<Result<void>> RuntimeJournal::record_model_event(std::string stream_id, ports::ModelEvent event) {
  const auto* delta = event.get<ports::ModelEvent::TextDelta>();
  {
    std::lock_guard lock(summary_mutex_);
    // The coroutine ends inside this block for a summary stream, and the block ends before any job
    // is made, so the mutex is not held across a `co_await`.
    if (auto it = summary_streams_.find(stream_id); it != summary_streams_.end()) {
      if (delta) it->second.text += delta->text;
      co_return ok();
    }
  }
  // Tool-call pieces and the response identity are folded into the completed message; nothing
  // of them is kept while the stream is open.
  if (event.get<ports::ModelEvent::ToolDelta>() || event.get<ports::ModelEvent::ResponseIdentity>()) co_return ok();
  if (const auto* cited = event.get<ports::ModelEvent::Citation>()) {
    std::vector<agent_types::hosted::Citation> citations;
    {
      std::lock_guard lock(citations_mutex_);
      // Citations add up per stream, and each new one sends the whole list so far: the third
      // citation passes three entries to `append_stream_sources`. The list is copied under the
      // lock so that the job can work on its own copy while later citations arrive.
      auto& gathered = stream_citations_[stream_id];
      gathered.push_back(cited->citation);
      citations = gathered;
    }
    auto published = job(JobKind::plain, [stream_id = std::move(stream_id), citations = std::move(citations)](
                                             store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
      KOVRA_TRY(auto stmt, store::detail::bound(store.connection(),
                                                "SELECT run_id, conversation_id FROM model_streams WHERE id=?1",
                                                std::string_view(stream_id)));
      KOVRA_TRY(const bool row, stmt.step());
      // A citation is stored only for a stream that has a row; an id that was never opened, or
      // whose row is gone, gets `stream_not_active`. The citation stays in the gathered list even
      // then, until `drop_citations` removes it.
      if (!row) return Error("stream_not_active", std::string(store::kStreamNotActive));
      const std::string run_id(stmt.column_text(0));
      const std::string conversation(stmt.column_text(1));
      KOVRA_TRY(auto record, store::append_stream_sources(store, stream_id, run_id, conversation, citations));
      feed.hold(std::move(record));
      return ok();
    });
    co_return co_await std::move(published);
  }
  // The kinds handled above have all returned, so a null `delta` here means a kind this journal
  // has no place for. Past this check `delta` can be dereferenced.
  if (!delta) {
    co_return Error(std::string(kOperationUnavailable),
                    "Stream events of kind " + std::string(event.kind()) + " are not available in this journal");
  }
  // The piece is written in a transaction of the store's own; the feed passes its line on once
  // that committed.
  auto appended = job(JobKind::plain, [stream_id = std::move(stream_id), text = delta->text](
                                                store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT run_id, conversation_id FROM model_streams WHERE id=?1",
                                              std::string_view(stream_id)));
    KOVRA_TRY(const bool row, stmt.step());
    // The row supplies the run and conversation the piece is filed under, so without it there is
    // nothing to append to and the piece is refused rather than starting a stream.
    if (!row) return Error("stream_not_active", std::string(store::kStreamNotActive));
    const std::string run_id(stmt.column_text(0));
    const std::string conversation(stmt.column_text(1));
    KOVRA_TRY(auto record, store::append_stream_delta(db, stream_id, run_id, conversation, text));
    feed.hold(std::move(record));
    return ok();
  });
  co_return co_await std::move(appended);
}

// Called at the start of both closing and completing, whatever their job later returns, so a
// stream id leaves no list behind. Erasing an id without citations does nothing. Summary streams
// need no call when their text is taken, since their citations are never gathered.
void RuntimeJournal::drop_citations(const std::string& stream_id) {
  std::lock_guard lock(citations_mutex_);
  stream_citations_.erase(stream_id);
}

// True means that the stream had text and was settled as interrupted. False covers the rest: a
// summary stream, an id without a row, and a row still empty, which is deleted.
Task<Result<bool>> RuntimeJournal::close_model_stream(std::string stream_id) {
  drop_citations(stream_id);
  {
    std::lock_guard lock(summary_mutex_);
    // The erase count tells whether the id was a summary stream. Such a stream has no row, so its
    // text is discarded here and no job is needed.
    if (summary_streams_.erase(stream_id) > 0) co_return false;
  }
  auto closed = job(JobKind::transaction,
                    [stream_id = std::move(stream_id)](store::Store::Locked& store, store::EventFeed&) -> Result<bool> {
                      auto& db = store.connection();
                      KOVRA_TRY(auto stmt, store::detail::bound(db, "SELECT run_id, content FROM model_streams WHERE id=?1",
                                                                std::string_view(stream_id)));
                      KOVRA_TRY(const bool row, stmt.step());
                      // Unlike recording an event, closing an id without a row is no error, so a
                      // caller may close without knowing whether the stream is still there.
                      if (!row) return false;
                      const std::string run_id(stmt.column_text(0));
                      const bool kept = !stmt.column_text(1).empty();
                      // The operation shares its id with the stream. The condition on `started`
                      // leaves an operation that already reached another state as it is.
                      KOVRA_TRY_VOID(store::detail::exec(db,
                                                         "UPDATE model_provider_operations SET state='unresolved' "
                                                         "WHERE id=?1 AND state='started'",
                                                         std::string_view(stream_id)));
                      if (kept) {
                        // Settling goes by run, not by stream, which is why `run_id` is read from
                        // the row first.
                        KOVRA_TRY_VOID(store::settle_interrupted_streams(store, run_id));
                      } else {
                        KOVRA_TRY_VOID(store::detail::exec(db, "DELETE FROM model_streams WHERE id=?1",
                                                           std::string_view(stream_id)));
                      }
                      return kept;
                    });
  co_return co_await std::move(closed);
}

// Hands the text over once: the entry is erased under the same lock that moved the text out, so no
// piece can slip in between, and a second call for the id gets `not_summary_stream`.
Task<Result<std::string>> RuntimeJournal::summary_stream(std::string stream_id) {
  std::lock_guard lock(summary_mutex_);
  auto it = summary_streams_.find(stream_id);
  if (it == summary_streams_.end()) co_return Error("not_summary_stream", std::string(kNotSummaryStream));
  std::string text = std::move(it->second.text);
  summary_streams_.erase(it);
  co_return text;
}

// The response id is the stream id under which the pieces and citations were recorded. This is a
// plain function returning the job's task, not a coroutine, so the citations are dropped at the
// call itself, before the task is awaited.
Task<Result<void>> RuntimeJournal::complete_message(std::string run_id, std::string response_id, Message message,
                                                    std::vector<Invocation> invocations) {
  drop_citations(response_id);
  // Everything is moved into the closure because the job can run after this function has returned.
  // The stored message and its event share one transaction, so a failure to publish also undoes
  // the completion.
  return job(JobKind::transaction,
             [run_id = std::move(run_id), response_id = std::move(response_id), message = std::move(message),
              invocations = std::move(invocations)](store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
               KOVRA_TRY(const auto conversation, run_conversation(store.connection(), run_id));
               KOVRA_TRY(auto completed,
                         store::complete_stream(store, response_id, run_id, conversation, message, invocations));
               json::Object data;
               data["id"] = response_id;
               // `complete_stream` can succeed without giving a message back; the event is still
               // published then, with `message` set to null.
               data["message"] = completed ? json::Value(std::move(*completed)) : json::Value();
               KOVRA_TRY_VOID(feed.publish(store, "message.completed", conversation, run_id, json::Value(data)));
               return ok();
             });
}

}  // namespace kovra::runtime::journal
