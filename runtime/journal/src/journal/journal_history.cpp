// History recall through the journal: the read of one recall source and the history search, each
// one job on the state database under the store's lock.

#include "journal_history_read.hpp"
#include "journal_history_search.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {

Task<Result<json::Value>> RuntimeJournal::read_history(std::string session_id, json::Value source) {
  return job(JobKind::plain, [session_id = std::move(session_id), source = std::move(source)](
                                 store::Store::Locked& store, store::EventFeed&) {
    return history::read_source(store.connection(), session_id, source);
  });
}

// The request comes as its JSON text.
Task<Result<json::Value>> RuntimeJournal::search_history(std::string session_id, std::string query) {
  return job(JobKind::plain, [session_id = std::move(session_id), query = std::move(query)](
                                 store::Store::Locked& store, store::EventFeed&) -> Result<json::Value> {
    KOVRA_TRY(const auto arguments, json::parse(query));
    return history::search(store.connection(), session_id, arguments);
  });
}

Task<Result<json::Value>> RuntimeJournal::search_history_page(std::string session_id, json::Value query,
                                                              std::optional<std::string> cursor) {
  return search_history_page(std::move(session_id), std::move(query), std::move(cursor), async::CancellationToken());
}

Task<Result<json::Value>> RuntimeJournal::search_history_page(std::string session_id, json::Value query,
                                                              std::optional<std::string> cursor,
                                                              async::CancellationToken cancellation) {
  // The cursor travels inside the arguments as well; one given beside them stands for a missing one.
  if (auto* arguments = query.if_object(); arguments && cursor && !arguments->contains("cursor")) {
    (*arguments)["cursor"] = *cursor;
  }
  return job(JobKind::plain,
             [session_id = std::move(session_id), query = std::move(query), cancellation = std::move(cancellation)](
                 store::Store::Locked& store, store::EventFeed&) {
               return history::search_page(store.connection(), session_id, query, cancellation);
             });
}

}  // namespace kovra::runtime::journal
