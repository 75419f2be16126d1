// History search on the state database's own index.

#include "journal_history_search.hpp"

#include "kovra/agent_history/history_search.hpp"

namespace kovra::runtime::journal::history {

// Both entry points end in one index search, fixed to the desktop layout and scoped to the given
// conversation.
Result<json::Value> search_page(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments,
                                const async::CancellationToken& token) {
  return agent_history::query::search(db, agent_history::IndexLayout::desktop, conversation_id, arguments, token);
}

Result<json::Value> search(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments) {
  // Lives on this frame until the search returns, and no other code gets a handle to cancel it.
  const async::CancellationToken never_cancelled;
  return search_page(db, conversation_id, arguments, never_cancelled);
}

}  // namespace kovra::runtime::journal::history
