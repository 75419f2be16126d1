#pragma once
// The query cache of the history search: ranked hits frozen under their frozen id, and the pages
// read back from them.

#include <string_view>
#include <vector>

#include "kovra/agent_history/search_hits.hpp"
#include "kovra/agent_history/search_ranking.hpp"
#include "kovra/agent_history/search_request.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::query::detail {

struct FrozenSearch {
  std::string id;
  std::int64_t epoch = 0;
  const json::Object* coverage = nullptr;
  const std::vector<engine::Candidate>* hits = nullptr;
};

// Drops the scope's expired and surplus queries and stores this one, in one transaction. Hits
// already frozen under the same id stay as they are.
Result<void> freeze(sqlite::Database& db, std::string_view scope, const engine::Request& request,
                    const FrozenSearch& search);

// The page of cached hits the cursor opens, refused when the cursor does not belong to this
// request or the scope's index changed since.
Result<json::Object> continuation(sqlite::Database& db, std::string_view scope, const engine::Request& request,
                                  const engine::Cursor& cursor);

}  // namespace kovra::agent_history::query::detail
