// History recall through the journal: the read of one recall source, served from the state
// database under the store's lock. Search needs the history index, which this database does not
// keep yet: both search operations answer "journal_operation_unavailable" with their name.

#include "journal_history_read.hpp"
#include "kovra/runtime/journal/runtime_journal.hpp"

namespace kovra::runtime::journal {

Task<Result<json::Value>> RuntimeJournal::read_history(std::string session_id, json::Value source) {
  return job(JobKind::plain, [session_id = std::move(session_id), source = std::move(source)](
                                 store::Store::Locked& store, store::EventFeed&) {
    return history::read_source(store.connection(), session_id, source);
  });
}

Task<Result<json::Value>> RuntimeJournal::search_history(std::string, std::string) {
  co_return Error(std::string(kOperationUnavailable), "search_history is not available in this journal");
}

Task<Result<json::Value>> RuntimeJournal::search_history_page(std::string, json::Value, std::optional<std::string>) {
  co_return Error(std::string(kOperationUnavailable), "search_history_page is not available in this journal");
}

}  // namespace kovra::runtime::journal
