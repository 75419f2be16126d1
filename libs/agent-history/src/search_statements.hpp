#pragma once
// Statement helpers of the search: statements with their values bound (the base layer's,
// kovra/base/sqlite_bind.hpp), and the catch-up that the search runs before it reads the index.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"
#include "kovra/base/sqlite_bind.hpp"

namespace kovra::agent_history::query::detail {

using sqlite::bound;
using sqlite::exec;

// The index status after at most kCatchUpPasses reconciliation steps within `window`.
Result<json::Object> catch_up(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                              const async::CancellationToken& token, std::chrono::milliseconds window);

}  // namespace kovra::agent_history::query::detail
