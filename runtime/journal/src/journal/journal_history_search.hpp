#pragma once
// The history search of a conversation on the state database: the index search in the desktop
// layout with the conversation as its scope.
// The caller holds the store's lock and has no transaction open.

#include <string_view>

#include "kovra/base/async/cancellation.hpp"
#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::journal::history {

// Fails with "history_cancelled" once `token` is cancelled.
Result<json::Value> search_page(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments,
                                const async::CancellationToken& token);

// A search nobody cancels: it ends by itself or by its time budget.
Result<json::Value> search(sqlite::Database& db, std::string_view conversation_id, const json::Value& arguments);

}  // namespace kovra::runtime::journal::history
