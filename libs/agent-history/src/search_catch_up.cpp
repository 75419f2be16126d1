// Catch-up before a search: a few bounded reconciliation steps, so that a search over a lagging
// index still answers in time; what is not indexed by then is simply not found.

#include "kovra/agent_history/history_search.hpp"
#include "kovra/agent_history/reconcile.hpp"
#include "search_statements.hpp"

namespace kovra::agent_history::query::detail {

Result<json::Object> catch_up(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                              const async::CancellationToken& token, std::chrono::milliseconds window) {
  const auto started = std::chrono::steady_clock::now();
  KOVRA_TRY(auto status, index::status(db, layout, scope));
  for (int pass = 0; pass < kCatchUpPasses; ++pass) {
    const auto* complete = status.if_contains("complete");
    if (complete != nullptr && complete->is_bool() && complete->get_bool()) break;
    if (std::chrono::steady_clock::now() - started > window) break;
    KOVRA_TRY(status, index::reconcile(db, layout, scope, token));
  }
  return status;
}

}  // namespace kovra::agent_history::query::detail
