#pragma once
// The time budget of a search, enforced inside SQLite: a progress handler interrupts the running
// statement once the deadline has passed or the search was cancelled. It belongs to the
// connection, so it is removed when the guard goes, whatever the search's outcome.

#include <chrono>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::query::detail {

class SearchBudget {
 public:
  using Clock = std::chrono::steady_clock;

  SearchBudget(sqlite::Database& db, const async::CancellationToken& token, std::chrono::milliseconds budget);
  ~SearchBudget();
  SearchBudget(const SearchBudget&) = delete;
  SearchBudget& operator=(const SearchBudget&) = delete;

  bool expired() const { return Clock::now() > deadline_; }

 private:
  static int check(void* self);

  sqlite::Database* db_;
  async::CancellationToken token_;
  Clock::time_point deadline_;
};

}  // namespace kovra::agent_history::query::detail
