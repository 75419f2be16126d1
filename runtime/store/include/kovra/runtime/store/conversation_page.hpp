#pragma once
// Pages of the person's conversations, newest first: each top-level conversation with its derived
// status and its tree of child conversations, or a flat search by title; paged by a keyset cursor
// of (updated_at, id). Only reads; the caller holds the store mutex.

#include <string>
#include <string_view>
#include <vector>

#include "kovra/base/json.hpp"
#include "kovra/base/result.hpp"
#include "kovra/base/sqlite.hpp"

namespace kovra::runtime::store {

inline constexpr std::string_view kPageSizeInvalid = "Invalid page size";
inline constexpr std::uint32_t kDefaultPageSize = 30;
inline constexpr std::uint32_t kMaxPageSize = 100;

// {items, next_cursor}; `params` is the request's `ConversationPageParams`, object or list form.
Result<json::Object> conversation_page(sqlite::Database& db, const json::Value& params);

// The `items` of the first page of 100 top-level conversations, as the app's start-up snapshot
// shows them; null when the page has none.
Result<json::Value> first_page(sqlite::Database& db);

// The newest run status of each helper of the conversation that has a run.
Result<std::vector<std::string>> helper_run_statuses(sqlite::Database& db, std::string_view conversation_id);

// The tree of child conversations (links of kind `conversation`) under the conversation.
Result<json::Array> conversation_nodes(sqlite::Database& db, std::string_view conversation_id);

}  // namespace kovra::runtime::store
