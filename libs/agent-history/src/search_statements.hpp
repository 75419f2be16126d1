#pragma once
// Statement helpers of the search: binding a list of values, reading single values, and the
// catch-up that the search runs before it reads the index.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kovra/agent_history/layout.hpp"
#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::agent_history::query::detail {

using Param = std::variant<std::int64_t, std::string_view>;

Result<sqlite::Statement> bound(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params);
Result<void> exec(sqlite::Database& db, std::string_view sql, std::initializer_list<Param> params);

// The index status after at most kCatchUpPasses reconciliation steps within `window`.
Result<json::Object> catch_up(sqlite::Database& db, IndexLayout layout, std::string_view scope,
                              const async::CancellationToken& token, std::chrono::milliseconds window);

}  // namespace kovra::agent_history::query::detail
