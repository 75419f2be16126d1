// The progress handler that holds a search to its deadline and its token.

#include "search_budget.hpp"

#include <sqlite3.h>

#include "kovra/agent_history/history_search.hpp"

namespace kovra::agent_history::query::detail {

SearchBudget::SearchBudget(sqlite::Database& db, const async::CancellationToken& token,
                           std::chrono::milliseconds budget)
    : db_(&db), token_(token), deadline_(Clock::now() + budget) {
  sqlite3_progress_handler(db_->handle(), kProgressInstructions, &SearchBudget::check, this);
}

SearchBudget::~SearchBudget() { sqlite3_progress_handler(db_->handle(), 0, nullptr, nullptr); }

// A search past its time still takes back what it began: its rollback is never cut short.
int SearchBudget::check(void* self) {
  const auto* budget = static_cast<const SearchBudget*>(self);
  if (!budget->token_.is_cancelled() && !budget->expired()) return 0;
  return sqlite::rolling_back(budget->db_->handle()) ? 0 : 1;
}

}  // namespace kovra::agent_history::query::detail
