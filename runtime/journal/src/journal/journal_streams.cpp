// Model streams through the journal. An answer stream is a `model_streams` row whose pieces go out
// as `message.delta` events; a compaction summary stream has no row and lives in the journal's own
// map until its summary is taken or it is closed.

#include "journal_rows.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"
#include "kovra/runtime/store/model_streams.hpp"
#include "kovra/runtime/store/provider_operations.hpp"

namespace kovra::runtime::journal {

Task<Result<void>> RuntimeJournal::open_model_stream(std::string run_id, std::string stream_id, bool summary) {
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
    summary_streams_[stream_id] = SummaryStream{std::move(*conversation), std::move(run_id), {}};
  }
  co_return ok();
}

namespace {

// The run and conversation of an open answer stream; the stream's row must still be there.
Result<store::StreamOwner> stream_owner(sqlite::Database& db, const std::string& stream_id) {
  KOVRA_TRY(auto owner, store::stream_owner(db, stream_id));
  if (!owner) return Error::coded("stream_not_active", store::kStreamNotActive);
  return std::move(*owner);
}

// A summary stream's event goes to the app as a compaction delta named by the stream, never by
// the provider's own response id.
json::Value compaction_delta(const ports::ModelEvent& event, const std::string& stream_id) {
  json::Value value = event.to_value();
  value.as_object()["response_id"] = stream_id;
  return value;
}

// The first response identity of a call is kept on its provider operation; another identity for
// the same operation, or one arriving once the operation is over, is refused.
Result<void> record_identity(sqlite::Database& db, const std::string& stream_id,
                             const ports::ModelEvent::ResponseIdentity& identity) {
  KOVRA_TRY(const bool kept, store::record_response_identity(db, stream_id, identity.provider, identity.response_id));
  if (!kept) return Error::coded("response_identity_changed", kIdentityChanged);
  return ok();
}

// A later citation of a page takes the earlier one's place, so each page is cited once.
void gather(std::vector<agent_types::hosted::Citation>& list, agent_types::hosted::Citation citation) {
  for (auto& kept : list) {
    if (kept.url == citation.url) {
      kept = std::move(citation);
      return;
    }
  }
  list.push_back(std::move(citation));
}

}  // namespace

Task<Result<void>> RuntimeJournal::record_model_event(std::string stream_id, ports::ModelEvent event) {
  std::optional<std::pair<std::string, std::string>> summary;
  {
    std::lock_guard lock(summary_mutex_);
    if (auto it = summary_streams_.find(stream_id); it != summary_streams_.end()) {
      if (const auto* delta = event.get<ports::ModelEvent::TextDelta>()) it->second.text += delta->text;
      summary.emplace(it->second.conversation_id, it->second.run_id);
    }
  }
  if (summary) {
    auto published = job(JobKind::plain, [owner = std::move(*summary), data = compaction_delta(event, stream_id)](
                                             store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
      KOVRA_TRY_VOID(feed.publish(store, "context.compaction.delta", owner.first, owner.second, data));
      return ok();
    });
    co_return co_await std::move(published);
  }
  // Tool-call pieces reach the journal with the completed message; nothing of them is kept while
  // the stream is open.
  if (event.get<ports::ModelEvent::ToolDelta>()) co_return ok();
  // The pieces, sources and audits are written in transactions of the store's own; the feed passes
  // their lines on once those committed.
  auto work = [citations = citations_, stream_id = std::move(stream_id), event = std::move(event)](
                  store::Store::Locked& store, store::EventFeed& feed) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY(const auto owner, stream_owner(db, stream_id));
    const auto& [run_id, conversation] = owner;
    if (const auto* delta = event.get<ports::ModelEvent::TextDelta>()) {
      KOVRA_TRY(auto record, store::append_stream_delta(db, stream_id, run_id, conversation, delta->text));
      feed.hold(std::move(record));
      return ok();
    }
    if (event.get<ports::ModelEvent::HostedActivity>()) {
      const json::Value activity = event.to_value().as_object().at("activity");
      KOVRA_TRY_VOID(feed.publish(store, "web_search.activity", conversation, run_id, activity));
      return ok();
    }
    if (const auto* cited = event.get<ports::ModelEvent::Citation>()) {
      // Held across the write, so the lists of one stream's concurrent citations go out in order.
      std::lock_guard lock(citations->lock);
      auto& gathered = citations->lists[stream_id];
      gather(gathered, cited->citation);
      KOVRA_TRY(auto record, store::append_stream_sources(store, stream_id, run_id, conversation, gathered));
      feed.hold(std::move(record));
      return ok();
    }
    if (const auto* audit = event.get<ports::ModelEvent::ResponseAudit>()) {
      KOVRA_TRY(auto record, store::record_response_audit(store, stream_id, run_id, conversation, audit->provider,
                                                          audit->transcript));
      feed.hold(std::move(record));
      return ok();
    }
    if (const auto* identity = event.get<ports::ModelEvent::ResponseIdentity>()) {
      return record_identity(db, stream_id, *identity);
    }
    return ok();
  };
  auto recorded = job(JobKind::plain, std::move(work));
  co_return co_await std::move(recorded);
}

Task<Result<void>> RuntimeJournal::record_model_events(std::string stream_id, std::vector<ports::ModelEvent> events) {
  std::vector<std::string> texts;
  for (const auto& event : events) {
    const auto* delta = event.get<ports::ModelEvent::TextDelta>();
    if (delta == nullptr) break;
    texts.push_back(delta->text);
  }
  bool summary = false;
  {
    std::lock_guard lock(summary_mutex_);
    summary = summary_streams_.count(stream_id) != 0;
  }
  if (summary || texts.size() != events.size()) {
    co_return co_await ports::JournalStore::record_model_events(std::move(stream_id), std::move(events));
  }
  // One commit holds every piece; the feed sends their lines, in order, once it is done.
  auto work = [stream_id = std::move(stream_id), texts = std::move(texts)](store::Store::Locked& store,
                                                                          store::EventFeed& feed) -> Result<void> {
    auto& db = store.connection();
    KOVRA_TRY(const auto owner, stream_owner(db, stream_id));
    KOVRA_TRY(auto records, store::append_stream_deltas(db, stream_id, owner.run_id, owner.conversation_id, texts));
    for (auto& record : records) feed.hold(std::move(record));
    return ok();
  };
  co_return co_await job(JobKind::transaction, std::move(work));
}

void RuntimeJournal::drop_citations(const std::string& stream_id) {
  std::lock_guard lock(citations_->lock);
  citations_->lists.erase(stream_id);
}

Task<Result<bool>> RuntimeJournal::close_model_stream(std::string stream_id) {
  drop_citations(stream_id);
  {
    std::lock_guard lock(summary_mutex_);
    if (summary_streams_.erase(stream_id) > 0) co_return false;
  }
  auto closed = job(JobKind::transaction,
                    [stream_id = std::move(stream_id)](store::Store::Locked& store, store::EventFeed&) {
                      return store::close_stream(store, stream_id);
                    });
  co_return co_await std::move(closed);
}

Task<Result<std::string>> RuntimeJournal::summary_stream(std::string stream_id) {
  std::lock_guard lock(summary_mutex_);
  auto it = summary_streams_.find(stream_id);
  if (it == summary_streams_.end()) co_return Error::coded("not_summary_stream", kNotSummaryStream);
  std::string text = std::move(it->second.text);
  summary_streams_.erase(it);
  co_return text;
}

Task<Result<void>> RuntimeJournal::complete_message(std::string run_id, std::string response_id, Message message,
                                                    std::vector<Invocation> invocations) {
  drop_citations(response_id);
  return job(JobKind::transaction,
             [run_id = std::move(run_id), response_id = std::move(response_id), message = std::move(message),
              invocations = std::move(invocations)](store::Store::Locked& store,
                                                    store::EventFeed& feed) -> Result<void> {
               KOVRA_TRY(const auto conversation, run_conversation(store.connection(), run_id));
               KOVRA_TRY(auto completed,
                         store::complete_stream(store, response_id, run_id, conversation, message, invocations));
               json::Object data;
               data["id"] = response_id;
               data["message"] = completed ? json::Value(std::move(*completed)) : json::Value();
               KOVRA_TRY_VOID(feed.publish(store, "message.completed", conversation, run_id, json::Value(data)));
               return ok();
             });
}

}  // namespace kovra::runtime::journal
